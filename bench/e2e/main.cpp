// pellarin_e2e_bench: the time and memory that pellarin-mcp adds between an MCP
// client and the host application, side by side with the floor (the same client
// talking frames straight to the same host double; for the start, a program that
// does nothing, /bin/true, spawned the same way).
//
// Each round starts a fresh bridge, then measures the floor and the bridge one
// after the other for every figure (which goes first alternates by round), so
// drift of the machine touches both alike. The table holds medians over rounds.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/bridge_process.hpp"
#include "bench/e2e/endpoint.hpp"
#include "bench/e2e/host_double.hpp"
#include "bench/e2e/io.hpp"

#ifndef PELLARIN_BRIDGE_BINARY
#define PELLARIN_BRIDGE_BINARY "pellarin-mcp"
#endif

namespace bench {
namespace {

// Printed by --help or -h, after which the program exits with 0.
constexpr char usage[] =
    "usage: pellarin_e2e_bench [options]\n"
    "\n"
    "  --bridge PATH            the pellarin-mcp binary (default: the one built beside this driver)\n"
    "  --rounds N               interleaved rounds; figures are medians over them (5)\n"
    "  --latency-calls N        sequential small calls per round and side (2000)\n"
    "  --throughput-calls N     small calls per throughput run (20000)\n"
    "  --big-calls N            1,000,000-byte results per round and side (30)\n"
    "  --starts N               bridge starts timed per round (10)\n"
    "  --timeout-ms N           longest wait for any progress before giving up (10000)\n"
    "  --only LIST              measure only these, comma-separated: latency, throughput,\n"
    "                           big, start (for profiling one path; default all)\n"
    "  --quick                  tiny counts, to check that everything runs\n";

// Flags are applied in command-line order, so a count given after --quick overrides it and --quick
// overrides any count given before it.
struct Options {
  std::string bridge = PELLARIN_BRIDGE_BINARY;
  std::size_t rounds = 5;
  std::size_t latencyCalls = 2000;
  std::size_t throughputCalls = 20000;
  std::size_t bigCalls = 30;
  std::size_t starts = 10;
  Millis timeout{10000};
  bool latency = true, throughput = true, big = true, start = true;
};

std::size_t positive(const char* flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  // strtoull would accept a leading minus and wrap it, so that is refused by hand. errno catches
  // values out of range, *end catches trailing characters, and v == 0 rejects both a zero and an
  // empty text.
  if (errno || !end || *end || v == 0 || text[0] == '-')
    throw BenchError(std::string(flag) + " needs a positive whole number, not \"" + text + "\"");
  return static_cast<std::size_t>(v);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Each call consumes the next argument, so the loop skips the flag's value.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw BenchError(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--help" || flag == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    } else if (flag == "--bridge") {
      o.bridge = value();
    } else if (flag == "--rounds") {
      o.rounds = positive("--rounds", value());
    } else if (flag == "--latency-calls") {
      o.latencyCalls = positive("--latency-calls", value());
    } else if (flag == "--throughput-calls") {
      o.throughputCalls = positive("--throughput-calls", value());
    } else if (flag == "--big-calls") {
      o.bigCalls = positive("--big-calls", value());
    } else if (flag == "--starts") {
      o.starts = positive("--starts", value());
    } else if (flag == "--timeout-ms") {
      o.timeout = Millis(positive("--timeout-ms", value()));
    } else if (flag == "--only") {
      std::string list = value();
      // --only first turns off all four and then turns on the listed ones; a second --only
      // replaces the first.
      o.latency = o.throughput = o.big = o.start = false;
      std::size_t at = 0;
      // Running while at <= size also takes the part after the last comma. For "big,start", at
      // goes 0, 4, then 10, and the loop stops. An empty item, as in "" or "latency,", throws.
      while (at <= list.size()) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, comma - at);
        if (item == "latency") o.latency = true;
        else if (item == "throughput") o.throughput = true;
        else if (item == "big") o.big = true;
        else if (item == "start") o.start = true;
        else throw BenchError("--only takes latency, throughput, big and start, not \"" + item + "\"");
        at = comma + 1;
      }
    } else if (flag == "--quick") {
      o.rounds = 1;
      o.latencyCalls = 50;
      o.throughputCalls = 300;
      o.bigCalls = 2;
      o.starts = 2;
    } else {
      throw BenchError("unknown option " + flag + " (see --help)");
    }
  }
  return o;
}

// ---- figures

double median(std::vector<double> v) {
  // NaN for no samples, which number() prints as "-".
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  // With an even count the two middle values are averaged: {1, 2, 3, 4} gives 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest-rank percentile.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  // For p = 50 and 2000 samples the rank is 1000, so v[999] is returned. The clamp sends p = 0 to
  // the smallest value.
  std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// One figure: a sample per round for each side.
struct Figure {
  // One sample per round and side. A side may stay empty, such as the floor of peak memory or the
  // start floor without /bin/true; its median is then NaN.
  std::vector<double> bridge;
  std::vector<double> floor;
};

struct Figures {
  Figure p50, p90, p99, tp16, tp64, bigMs, bigMBs, startMs, rss64MiB, rssBigMiB;
};

// ---- the machine

// The first three fields of /proc/loadavg: other work on the machine skews every figure.
std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  // Any failure to read three fields gives "unknown".
  if (!(file >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

std::string cpuModel() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      // Only the first "model name" line counts; the blanks after its colon are skipped.
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown";
}

// ---- the run

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // A TMPDIR of 60 or more characters is passed over for /tmp. The host socket path is built
    // inside this folder and must fit sun_path, which HostDouble checks.
    std::string pattern = (base && *base && std::strlen(base) < 60 ? std::string(base) : std::string("/tmp")) +
                          "/pellarin-bench.XXXXXX";
    // mkdtemp replaces the six X's in pattern itself, so pattern becomes the created path.
    if (!::mkdtemp(pattern.data())) throw BenchError("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// The answer is checked only for a protocolVersion member, in startBridge.
constexpr char initializeRequest[] =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1.0"}}})";
// Sent after the initialize answer and before any tool call.
constexpr char initializedNotification[] = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

class Run {
 public:
  // The host double listens and its thread runs from here on, for all rounds; every bridge and
  // floor connection reaches this one socket.
  Run(Options options, const std::string& dir)
      : o_(std::move(options)), dir_(dir), host_(dir + "/host.sock") {}

  void round(std::size_t index, Figures& f) {
    // Round 0 measures the floor first, round 1 the bridge, and so on.
    const bool floorFirst = index % 2 == 0;

    // A fresh bridge for the round; its own start is one of the round's start samples.
    std::vector<double> starts;
    // A bridge is started even when starts are not measured, because every other figure needs one;
    // its start sample is then discarded.
    auto bridge = startBridge(starts);
    Endpoint viaBridge(Endpoint::Protocol::mcp, bridge->stdoutFd(), bridge->stdinFd(), "bridge");
    viaBridge.send(initializedNotification, Clock::now() + o_.timeout);
    if (o_.start) {
      // The floor needs /bin/true; without it the row has no floor.
      const bool haveTrue = ::access("/bin/true", X_OK) == 0;
      std::vector<double> floorStarts;
      // Counting from 1 because the round's own bridge already gave one sample, so the bridge side
      // has o_.starts samples.
      for (std::size_t s = 1; s < o_.starts; ++s) {
        if (floorFirst && haveTrue) floorStarts.push_back(startNothing());
        // The temporary bridge is stopped at once and destroyed at the end of the statement.
        startBridge(starts)->stop();
        if (!floorFirst && haveTrue) floorStarts.push_back(startNothing());
      }
      // With a single start the loop does not run, so the floor still gets one sample.
      if (o_.starts == 1 && haveTrue) floorStarts.push_back(startNothing());
      f.startMs.bridge.push_back(median(starts));
      if (haveTrue) f.startMs.floor.push_back(median(floorStarts));
    }

    // The caller owns this descriptor; it is closed at the end of the round.
    int floorFd = connectToHost();
    Endpoint floor(Endpoint::Protocol::socket, floorFd, floorFd, "floor");

    // Warm both paths (parsers' buffers, allocator pools, page faults) before timing.
    std::size_t warm = std::max<std::size_t>(10, o_.latencyCalls / 10);
    for (Endpoint* e : {&floor, &viaBridge}) {
      if (o_.latency) e->run(Tool::small, warm, 1, false, o_.timeout);
      if (o_.throughput) e->run(Tool::small, warm, 16, false, o_.timeout);
      if (o_.big) e->run(Tool::big, 1, 1, false, o_.timeout);
    }

    if (o_.latency) {
      both(floorFirst, [&](Endpoint& e, bool isBridge) {
        CallRun r = e.run(Tool::small, o_.latencyCalls, 1, true, o_.timeout);
        side(f.p50, isBridge).push_back(percentile(r.latenciesUs, 50));
        side(f.p90, isBridge).push_back(percentile(r.latenciesUs, 90));
        side(f.p99, isBridge).push_back(percentile(r.latenciesUs, 99));
      }, floor, viaBridge);
    }

    if (o_.throughput) {
      both(floorFirst, [&](Endpoint& e, bool isBridge) {
        CallRun r = e.run(Tool::small, o_.throughputCalls, 16, false, o_.timeout);
        side(f.tp16, isBridge).push_back(static_cast<double>(r.calls) / r.seconds);
      }, floor, viaBridge);

      both(floorFirst, [&](Endpoint& e, bool isBridge) {
        // The reset makes the peak cover only this run; its result is not checked.
        if (isBridge) bridge->resetPeakResident();
        CallRun r = e.run(Tool::small, o_.throughputCalls, 64, false, o_.timeout);
        side(f.tp64, isBridge).push_back(static_cast<double>(r.calls) / r.seconds);
        // Only the bridge has a peak memory figure, so this row's floor and ratio stay empty.
        if (isBridge) f.rss64MiB.bridge.push_back(static_cast<double>(bridge->peakResidentKiB()) / 1024.0);
      }, floor, viaBridge);
    }

    if (o_.big) {
      both(floorFirst, [&](Endpoint& e, bool isBridge) {
        if (isBridge) bridge->resetPeakResident();
        CallRun r = e.run(Tool::big, o_.bigCalls, 1, false, o_.timeout);
        // For example, 30 calls in 0.6 s give 20 ms per call and 1,000,000 × 30 / 0.6 / 1e6 = 50
        // MB/s.
        double ms = r.seconds * 1000.0 / static_cast<double>(r.calls);
        side(f.bigMs, isBridge).push_back(ms);
        side(f.bigMBs, isBridge)
            .push_back(static_cast<double>(HostDouble::bigTextSize) * static_cast<double>(r.calls) / r.seconds / 1e6);
        if (isBridge) f.rssBigMiB.bridge.push_back(static_cast<double>(bridge->peakResidentKiB()) / 1024.0);
      }, floor, viaBridge);
    }

    ::close(floorFd);
    // The default five-second grace applies. A kill counts as a failure just like a non-zero
    // status.
    auto status = bridge->stop();
    if (!status || *status != 0)
      throw BenchError("the bridge did not end with status 0 when its stdin closed" + stderrNote(*bridge));
  }

 private:
  static std::vector<double>& side(Figure& f, bool isBridge) { return isBridge ? f.bridge : f.floor; }

  // Calls fn on both sides in the round's order; the bool says which side fn was given.
  template <class Fn>
  static void both(bool floorFirst, Fn&& fn, Endpoint& floor, Endpoint& bridge) {
    if (floorFirst) {
      fn(floor, false);
      fn(bridge, true);
    } else {
      fn(bridge, true);
      fn(floor, false);
    }
  }

  static std::string stderrNote(const BridgeProcess& p) {
    std::string text = p.stderrText();
    // An empty stderr adds nothing to the message.
    return text.empty() ? std::string() : "; its stderr: " + text;
  }

  // Starts a bridge and initializes it; the time from spawning to the initialize
  // answer goes into `starts`.
  std::unique_ptr<BridgeProcess> startBridge(std::vector<double>& starts) {
    // spawned_ is shared with startNothing, so each spawn gets its own file, such as bridge-0.err
    // and then true-1.err.
    std::string errPath = dir_ + "/bridge-" + std::to_string(spawned_++) + ".err";
    auto p = std::make_unique<BridgeProcess>(o_.bridge, host_.path(), errPath);
    Endpoint e(Endpoint::Protocol::mcp, p->stdoutFd(), p->stdinFd(), "bridge start");
    std::string reply;
    try {
      // The deadline counts from the spawn, so timeout bounds the whole start and not only the
      // wait for the answer.
      reply = e.exchange(initializeRequest, p->startedAt() + o_.timeout);
    } catch (const BenchError& error) {
      // The bridge's stderr is appended so that a start-up failure shows its cause.
      throw BenchError(error.what() + stderrNote(*p));
    }
    const auto answered = Clock::now();
    if (reply.find("\"protocolVersion\"") == std::string::npos)
      throw BenchError("the bridge's initialize answer is not a result: " + reply.substr(0, 300));
    // Milliseconds from just before the spawn to the moment the answer was cut.
    starts.push_back(micros(p->startedAt(), answered) / 1000.0);
    return p;
  }

  // The floor of a start: spawning a program that does nothing (/bin/true) the same
  // way, until its stdout closes. What the machine charges for any process.
  double startNothing() {
    std::string errPath = dir_ + "/true-" + std::to_string(spawned_++) + ".err";
    BridgeProcess p("/bin/true", host_.path(), errPath);
    // The parent closed its copy of the write end in BridgeProcess's constructor, so POLLHUP
    // arrives once /bin/true exits.
    short revents = waitFor(p.stdoutFd(), POLLIN, p.startedAt() + o_.timeout, "/bin/true to end");
    const auto ended = Clock::now();
    // POLLIN without POLLHUP means bytes arrived, not an end.
    if (!(revents & POLLHUP)) throw BenchError("/bin/true wrote to its stdout");
    // stop() reaps the process, so its destructor finds nothing left to stop.
    p.stop();
    return micros(p.startedAt(), ended) / 1000.0;
  }

  int connectToHost() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // HostDouble's constructor already rejected a path too long for sun_path.
    std::memcpy(address.sun_path, host_.path().data(), host_.path().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
      throw BenchError("connect to the host double: " + std::string(std::strerror(errno)));
    // The connect runs in blocking mode; only afterwards is the descriptor made non-blocking, as
    // Endpoint requires.
    setNonBlocking(fd);
    return fd;
  }

  Options o_;
  std::string dir_;
  HostDouble host_;
  std::size_t spawned_ = 0;
};

// ---- the table

std::string number(double v) {
  if (std::isnan(v)) return "-";
  char buf[32];
  // Three or more digits before the point drop decimals: 12345.6 prints "12346", 250 prints
  // "250.0" and 3.14159 prints "3.14".
  if (std::fabs(v) >= 1000) std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (std::fabs(v) >= 100) std::snprintf(buf, sizeof buf, "%.1f", v);
  else std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

struct Row {
  const char* label;
  const Figure* figure;
  // Target as "ratio at most", "ratio at least" or "bridge at most"; none when 0.
  enum class Target { none, ratioAtMost, ratioAtLeast, valueAtMost } target;
  double limit;
  const char* targetText;
};

void printTable(const Options& o, const Figures& f) {
  std::printf("pellarin_e2e_bench: %zu round(s); per round and side: %zu sequential small calls, %zu calls per\n"
              "throughput run, %zu results of %zu bytes, %zu bridge starts. Medians over rounds.\n"
              "machine: %u CPUs, %s; load average at the end: %s\n\n",
              o.rounds, o.latencyCalls, o.throughputCalls, o.bigCalls, HostDouble::bigTextSize, o.starts,
              std::thread::hardware_concurrency(), cpuModel().c_str(), loadAverage().c_str());
  using T = Row::Target;
  const Row rows[] = {
      {"small tools/call latency p50 (us)", &f.p50, T::ratioAtMost, 2.0, "<= 2x floor"},
      {"small tools/call latency p90 (us)", &f.p90, T::none, 0, ""},
      {"small tools/call latency p99 (us)", &f.p99, T::none, 0, ""},
      {"throughput, 16 in flight (calls/s)", &f.tp16, T::ratioAtLeast, 0.4, ">= 0.40x floor"},
      {"throughput, 64 in flight (calls/s)", &f.tp64, T::none, 0, ""},
      {"1,000,000-byte result (ms/call)", &f.bigMs, T::ratioAtMost, 10.0, "<= 10x floor"},
      {"1,000,000-byte result (MB/s)", &f.bigMBs, T::none, 0, ""},
      // The floor here is a process that does nothing, spawned the same way.
      {"start to initialize answer (ms)", &f.startMs, T::valueAtMost, 5.0, "<= 5 ms"},
      {"peak resident, 64 in flight (MiB)", &f.rss64MiB, T::valueAtMost, 16.0, "<= 16 MiB"},
      {"peak resident, 1 MB results (MiB)", &f.rssBigMiB, T::none, 0, ""},
  };
  std::printf("%-36s %10s %10s %8s  %-15s %s\n", "figure", "bridge", "floor", "ratio", "target", "");
  for (const Row& row : rows) {
    // Rows whose figure was not measured are skipped, leaving only the rows that --only selected.
    if (row.figure->bridge.empty()) continue;  // not measured (--only)
    double b = median(row.figure->bridge);
    double fl = median(row.figure->floor);
    // Without a floor the ratio is NaN and prints as "-"; a ratio target compared against NaN
    // reads "missed".
    double ratio = std::isnan(fl) ? std::nan("") : b / fl;
    std::string verdict;
    switch (row.target) {
      case T::none: break;
      case T::ratioAtMost: verdict = ratio <= row.limit ? "met" : "missed"; break;
      case T::ratioAtLeast: verdict = ratio >= row.limit ? "met" : "missed"; break;
      // This target looks at the bridge's value alone, so the row needs no floor.
      case T::valueAtMost: verdict = b <= row.limit ? "met" : "missed"; break;
    }
    std::string ratioText = std::isnan(ratio) ? "-" : number(ratio) + "x";
    std::printf("%-36s %10s %10s %8s  %-15s %s\n", row.label, number(b).c_str(), number(fl).c_str(),
                ratioText.c_str(), row.targetText, verdict.c_str());
  }
  if (!f.startMs.bridge.empty())
    std::printf("\nThe start's floor is /bin/true spawned the same way, timed until its stdout closes.\n");
}

}  // namespace
}  // namespace bench

// SIGPIPE is ignored so that writing to an ended bridge or a closed socket fails with EPIPE, which
// flushSome turns into a BenchError, instead of killing the driver. Any exception ends the run
// with its message and status 1.
int main(int argc, char** argv) {
  using namespace bench;
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Options options = parseOptions(argc, argv);
    // The bridge binary is checked before any folder or socket is made.
    if (::access(options.bridge.c_str(), X_OK) != 0)
      throw BenchError("no pellarin-mcp binary at " + options.bridge + " (see --bridge)");
    TempDir dir;
    Figures figures;
    {
      // Ending this block stops the host double's thread and removes its socket before the table
      // is printed; dir outlives run, so the folder is removed last.
      Run run(options, dir.path());
      for (std::size_t r = 0; r < options.rounds; ++r) run.round(r, figures);
    }
    printTable(options, figures);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pellarin_e2e_bench: %s\n", e.what());
    return 1;
  }
}
