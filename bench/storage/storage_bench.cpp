// Reads through ProblemStorage and UserStorage against a throwaway PostgreSQL cluster, at 1
// and 16 threads, with and without per-connection prepared statements, each measurement
// followed by pgbench running the same SELECT at the same concurrency (prepared statements
// against pgbench -M prepared, unprepared against -M extended). Rounds alternate ours and
// pgbench's, and the summary gives the median of each and their ratio.
//
//   storage_bench [--rounds=N] [--pgbench_seconds=S] [--no_pgbench] [--cases=SUBSTRING]
//                 [benchmark flags]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/storage/pg/pool.h"
#include "internal/storage/problem.h"
#include "internal/storage/user.h"
#include "tests/support/pg_cluster.h"

namespace {

using namespace tester;
namespace pg = tester::storage::pg;

constexpr int kRows = 1000;
constexpr double kMinTime = 3.0;

struct Setup {
  testsupport::PgCluster* cluster = nullptr;
  std::string db;
  std::string dir;                     // for pgbench scripts
  std::shared_ptr<pg::Pool> pools[2];  // [unprepared, prepared]
  std::unique_ptr<storage::ProblemStorage> problems[2];
  std::unique_ptr<storage::UserStorage> users[2];
};
Setup* setup = nullptr;

enum class Target { kProblem, kUser };

void BM_Read(benchmark::State& state, Target target, bool prepared) {
  const Context ctx;
  std::int32_t id = 1 + (state.thread_index() * 61) % kRows;
  for (auto _ : state) {
    errors::Err err = target == Target::kProblem
                          ? setup->problems[prepared]->ReadProblemById(ctx, id).err
                          : setup->users[prepared]->ReadUserById(ctx, id).err;
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    id = id % kRows + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

// Keeps items_per_second of every run, by benchmark name.
class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) last_ = it->second.value;
    }
  }
  double TakeLast() {
    const double v = last_;
    last_ = 0;
    return v;
  }

 private:
  double last_ = 0;
};

std::string PgbenchPath() {
  const std::string own = "/usr/lib/postgresql/15/bin/pgbench";
  return std::filesystem::exists(own) ? own : "pgbench";
}

// Transactions per second of pgbench running sql ("... :id ...") on `clients` connections.
double Pgbench(const std::string& sql, int clients, bool prepared, int seconds) {
  const std::string script = setup->dir + "/pgbench-" + std::to_string(clients) + ".sql";
  std::ofstream(script) << "\\set id random(1, " << kRows << ")\n" << sql << "\n";
  const std::string cmd = PgbenchPath() + " -n -h 127.0.0.1 -p " +
                          std::to_string(setup->cluster->Port()) + " -U postgres -c " +
                          std::to_string(clients) + " -j " + std::to_string(clients) + " -T " +
                          std::to_string(seconds) + " -M " + (prepared ? "prepared" : "extended") +
                          " -f " + script + " " + setup->db + " 2>&1";
  std::printf("$ %s\n", cmd.c_str());
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double tps = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (const char* at = std::strstr(line, "tps = "); at != nullptr && tps == 0) {
      tps = std::strtod(at + 6, nullptr);
    }
  }
  ::pclose(p);
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto micros = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1e6 +
           static_cast<double>(b.tv_usec - a.tv_usec);
  };
  const double cpu =
      micros(before.ru_utime, after.ru_utime) + micros(before.ru_stime, after.ru_stime);
  std::printf("pgbench: %.0f tps, client CPU %.1f us per transaction\n", tps,
              tps > 0 ? cpu / (tps * seconds) : 0.0);
  return tps;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

errors::Err Prepare() {
  auto cluster = testsupport::PgCluster::Shared();
  if (cluster.err) return cluster.err;
  setup->cluster = cluster.value;
  setup->dir = cluster.value->Dir();
  auto db = cluster.value->NewDatabase();
  if (db.err) return db.err;
  setup->db = db.value;
  if (auto err = cluster.value->Exec(
          "INSERT INTO problems (name, description, time_limit, memory_limit) "
          "SELECT 'problem ' || i, repeat('statement ', 20), 1000, 256 "
          "FROM generate_series(1, " +
              std::to_string(kRows) +
              ") i; "
              "INSERT INTO users (user_id, role) SELECT i, i % 4 FROM generate_series(1, " +
              std::to_string(kRows) + ") i; ANALYZE",
          setup->db)) {
    return err;
  }
  for (int prepared = 0; prepared < 2; ++prepared) {
    auto pool = pg::Pool::Open(cluster.value->Dsn(setup->db),
                               pg::Options{.prepareStatements = prepared == 1});
    if (pool.err) return pool.err;
    setup->pools[prepared] = pool.value;
    setup->problems[prepared] = storage::NewProblemStorage(pool.value);
    setup->users[prepared] = storage::NewUserStorage(pool.value);
    // Open the 16 connections before anything is measured.
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([prepared] {
        for (int i = 1; i <= 50; ++i) {
          (void)setup->problems[prepared]->ReadProblemById(Context(), i);
          (void)setup->users[prepared]->ReadUserById(Context(), i);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2;
  int pgbenchSeconds = 5;
  bool withPgbench = true;
  std::string only;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::stoi(a.substr(9));
    } else if (a.rfind("--pgbench_seconds=", 0) == 0) {
      pgbenchSeconds = std::stoi(a.substr(18));
    } else if (a.rfind("--cases=", 0) == 0) {
      only = a.substr(8);
    } else if (a == "--no_pgbench") {
      withPgbench = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restc = static_cast<int>(rest.size());
  benchmark::Initialize(&restc, rest.data());

  Setup s;
  setup = &s;
  if (auto err = Prepare()) {
    std::fprintf(stderr, "storage_bench: %s\n", err.Text().c_str());
    return 1;
  }

  struct Case {
    std::string name;
    Target target;
    bool prepared;
    int threads;
    std::string pgbenchSql;
  };
  std::vector<Case> cases;
  for (Target target : {Target::kProblem, Target::kUser}) {
    for (bool prepared : {true, false}) {
      for (int threads : {1, 16}) {
        const std::string name =
            std::string(target == Target::kProblem ? "ReadProblemById" : "ReadUserById") +
            (prepared ? "/prepared" : "/unprepared") + "/c" + std::to_string(threads);
        if (name.find(only) == std::string::npos) continue;
        cases.push_back({name, target, prepared, threads,
                         target == Target::kProblem
                             ? "SELECT * from problems WHERE id=:id LIMIT 1;"
                             : "SELECT * FROM users WHERE user_id = :id LIMIT 1;"});
        benchmark::RegisterBenchmark(name.c_str(), BM_Read, target, prepared)
            ->Threads(threads)
            ->UseRealTime()
            ->MinTime(kMinTime);
      }
    }
  }

  Capture reporter;
  std::map<std::string, std::vector<double>> ours;
  std::map<std::string, std::vector<double>> theirs;
  for (int round = 0; round < rounds; ++round) {
    for (const Case& c : cases) {
      benchmark::RunSpecifiedBenchmarks(&reporter, "^" + c.name + "/");
      ours[c.name].push_back(reporter.TakeLast());
      if (withPgbench) {
        theirs[c.name].push_back(Pgbench(c.pgbenchSql, c.threads, c.prepared, pgbenchSeconds));
      }
    }
  }

  std::printf("\n%-30s %10s %10s %6s  %s\n", "case (median of rounds)", "ours/s", "pgbench/s",
              "ratio", "ratio of each round");
  for (const Case& c : cases) {
    const double o = Median(ours[c.name]);
    const double t = Median(theirs[c.name]);
    std::string each;
    for (size_t r = 0; r < theirs[c.name].size(); ++r) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " %.2f", ours[c.name][r] / theirs[c.name][r]);
      each += buf;
    }
    std::printf("%-30s %10.0f %10.0f %6.2f %s\n", c.name.c_str(), o, t, t > 0 ? o / t : 0.0,
                each.c_str());
  }
  benchmark::Shutdown();
  setup = nullptr;
  return 0;
}
