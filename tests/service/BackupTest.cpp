// ostreld backup and restore while swipes are collected, what the backup
// command refuses, and retention deleting old swipes when the service runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "ServiceHarness.h"

namespace ostrel::test {
namespace {

using json = nlohmann::json;

json body(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

// Every swipe line the API gives, oldest first.
std::vector<std::string> apiLines(const Ostreld& svc) {
    auto c = svc.client();
    std::vector<std::string> out;
    int64_t after = 0;
    while (true) {
        json page = body(c.Get("/api/v1/swipes?limit=1000&after=" + std::to_string(after)));
        if (!page.is_object()) return out;
        for (const auto& s : page["swipes"]) out.push_back(s["line"]);
        if (page["next"].is_null()) return out;
        after = page["next"].get<int64_t>();
    }
}

std::string backupCommand(const Ostreld& svc, const std::string& dest) {
    return binDir() + "/ostreld backup --config " + (svc.dir() / "ostreld.toml").string() + " " + dest + " 2>&1";
}

TEST(Backup, TakenWhileCollectingRestoresEverySwipeAndCard) {
    SimBus bus({1, 2});
    Ostreld svc;
    svc.configure({{"north", bus.path(), {1, 2}}});
    ASSERT_GT(svc.start(), 0) << svc.log();
    auto c = svc.client();
    for (const char* logical : {"101", "102"}) {
        json card = {{"physical", std::string("0000000") + logical},
                     {"valid_from", "2026-01-01"},
                     {"valid_to", "2027-12-31"},
                     {"hours", {"07:00", "19:00"}},
                     {"days", {1, 5}},
                     {"lock1", 1},
                     {"controllers", {{{"bus", "north"}, {"address", 1}}}}};
        ASSERT_EQ(c.Put(std::string("/api/v1/cards/") + logical, card.dump(), "application/json")->status, 201);
    }
    const json cards = body(c.Get("/api/v1/cards"));

    // Slow enough that collections pass their checks on a loaded machine.
    Swiper swiper(bus, 100ms);
    auto stored = [&] { return std::stoul(svc.query("SELECT COUNT(*) FROM swipes").at(0).at(0)); };
    ASSERT_TRUE(eventually([&] { return stored() >= 20; }, 60s)) << svc.log();
    const std::string dest = (svc.dir() / "backup.db").string();
    const CommandResult r = runCommand(backupCommand(svc, dest));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("2 cards, schema version"), std::string::npos) << r.out;
    // Collection went on: more swipes after the copy than in it.
    const size_t injected = [&] {
        std::this_thread::sleep_for(1s);
        return swiper.stop();
    }();
    ASSERT_TRUE(eventually([&] { return stored() == injected; }, 60s)) << svc.log();

    // The copy is one moment of the store: ids 1..N, each row as stored.
    Ostreld copy;  // only for reading the copy
    std::filesystem::copy_file(dest, copy.db());
    const auto rows = copy.query("SELECT id, line FROM swipes ORDER BY id");
    ASSERT_FALSE(rows.empty());
    EXPECT_LT(rows.size(), injected);
    EXPECT_EQ(rows.back()[0], std::to_string(rows.size()));
    const auto live = svc.query("SELECT id, line FROM swipes ORDER BY id LIMIT " + std::to_string(rows.size()));
    EXPECT_EQ(rows, live);
    EXPECT_EQ(copy.query("SELECT COUNT(*) FROM cards")[0][0], "2");

    // Restore: the service stopped, the database and its WAL removed, the
    // copy put in its place.
    svc.kill(SIGTERM);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(svc.db().string() + suffix);
    std::filesystem::copy_file(dest, svc.db());
    ASSERT_GT(svc.start(), 0) << svc.log();
    std::vector<std::string> lines;
    for (const auto& row : rows) lines.push_back(row[1]);
    EXPECT_EQ(apiLines(svc), lines);
    EXPECT_EQ(body(svc.client().Get("/api/v1/cards")), cards);
    // And collection goes on after them.
    bus.addRecord(1, 0xABCDE);
    EXPECT_TRUE(eventually([&] { return apiLines(svc).size() == lines.size() + 1; }, 15s));
}

TEST(Backup, RefusesToReplaceAFileAndSendsPostgresqlToItsOwnTools) {
    Ostreld svc;
    svc.configure({});
    ASSERT_GT(svc.start(), 0) << svc.log();
    const std::string dest = (svc.dir() / "there.db").string();
    std::ofstream(dest) << "yesterday's backup";
    CommandResult r = runCommand(backupCommand(svc, dest));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("exists; a backup never replaces a file"), std::string::npos) << r.out;
    std::ifstream in(dest);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "yesterday's backup");
    // Into a folder that is not there: refused, nothing left behind.
    r = runCommand(backupCommand(svc, (svc.dir() / "none/b.db").string()));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(std::filesystem::exists(svc.dir() / "none"));
    // Usage: no destination, no configuration.
    EXPECT_EQ(runCommand(binDir() + "/ostreld backup --config " + (svc.dir() / "ostreld.toml").string() + " 2>&1").status,
              2);
    EXPECT_EQ(runCommand(binDir() + "/ostreld backup " + dest + " 2>&1").status, 2);
    svc.kill(SIGTERM);

    // A file that is no ostreld database.
    Ostreld other;
    std::ofstream(other.db()) << "not a database";
    other.configure({});
    r = runCommand(backupCommand(other, (other.dir() / "b.db").string()));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(std::filesystem::exists(other.dir() / "b.db"));

    // PostgreSQL: its own consistent dump, the password never shown.
    Ostreld pg;
    pg.useStore("postgresql://ostrel:s3cret-pw@127.0.0.1:1/ostrel");
    pg.configure({});
    r = runCommand(backupCommand(pg, (pg.dir() / "b.db").string()));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("pg_dump --format=custom"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pg_restore"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("s3cret-pw"), std::string::npos) << r.out;
}

TEST(Retention, OldSwipesAreDeletedAtStartAndTheRunIsLogged) {
    SimBus bus({1});
    Ostreld svc;
    svc.configure({{"north", bus.path(), {1}}});
    ASSERT_GT(svc.start(), 0) << svc.log();
    bus.addRecord(1, 1);
    bus.addRecord(1, 2);
    ASSERT_TRUE(eventually([&] { return svc.query("SELECT COUNT(*) FROM swipes")[0][0] == "2"; }));
    svc.kill(SIGTERM);
    // Both swipes carry the simulator's old date; only the first was
    // collected long ago too. The second, collected just now, stays.
    sqlite3* db = nullptr;
    sqlite3_open(svc.db().c_str(), &db);
    sqlite3_exec(db, "UPDATE swipes SET collected_at = '2020-01-01T00:00:00Z' WHERE id = 1", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    svc.configure({{"north", bus.path(), {1}}}, "keep_swipes = \"30d\"");
    ASSERT_GT(svc.start(), 0) << svc.log();
    EXPECT_TRUE(eventually([&] { return svc.log().find("retention: 1 swipe deleted") != std::string::npos; }))
        << svc.log();
    EXPECT_EQ(svc.query("SELECT id FROM swipes"), (std::vector<std::vector<std::string>>{{"2"}}));
}

}  // namespace
}  // namespace ostrel::test
