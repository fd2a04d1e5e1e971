#include "testutil/fake_wg.h"

#include <cstdlib>
#include <sstream>
#include <thread>

#include "testutil/testutil.h"

namespace testutil {
namespace {

namespace fs = std::filesystem;

// One script serves both tools; TOOL picks the argument vectors it accepts
// and what it does to the model. Markers in the state directory switch
// behaviours on: "busy" while a run goes on, "hang" and "slow" from the test.
constexpr std::string_view kScript = R"(
if mkdir "$S/busy" 2>/dev/null; then mine=1; else mine=0; echo x >>"$S/overlaps"; fi
if [ "$TOOL" = wg ] && [ -e "$S/hang" ]; then
  : >"$S/hanging"
  for _ in $(seq 2400); do [ -e "$S/hang" ] || break; sleep 0.05; done
fi
echo "start $TOOL $*" >>"$S/journal"
exec 9>>"$S/lock"
flock 9
t0=$EPOCHREALTIME
echo "$TOOL $*" >>"$S/runs"
[ -e "$S/slow" ] && sleep 0.02
status=$(cat "$S/$TOOL.status" 2>/dev/null || echo 0)
[ -e "$S/$TOOL.out" ] && cat "$S/$TOOL.out"
if [ "$TOOL" = wg ]; then
  if [ "$#" -lt 6 ] || [ "$#" -gt 7 ] || [ "$1" != set ] || [ "$2" != wg0 ] || [ "$3" != peer ] ||
     [ "$5" != allowed-ips ] || { [ "$#" = 7 ] && [ "$7" != remove ]; }; then
    echo "wg $*" >>"$S/malformed"
    status=1
  elif [ "$status" = 0 ]; then
    awk -v k="$4" '$1 != k' "$S/peers" >"$S/peers.tmp"
    [ "$#" = 6 ] && echo "$4 $6" >>"$S/peers.tmp"
    mv "$S/peers.tmp" "$S/peers"
  fi
else
  if [ "$#" != 2 ] || [ "$1" != save ] || [ "$2" != wg0 ]; then
    echo "wg-quick $*" >>"$S/malformed"
    status=1
  elif [ "$status" = 0 ]; then
    cp "$S/peers" "$S/saved"
  fi
fi
echo "$t0 $EPOCHREALTIME $TOOL $*" >>"$S/timed"
echo "end $TOOL" >>"$S/journal"
[ "$mine" = 1 ] && rmdir "$S/busy"
exit "$status"
)";

// Parses "key value" lines as the script writes them into peers or saved. The value is everything
// after the first space, a line without a space gets an empty value, and a repeated key keeps its
// last value.
std::map<std::string, std::string> ReadModel(const fs::path& p) {
  std::map<std::string, std::string> out;
  for (const std::string& line : Lines(ReadFile(p))) {
    const std::size_t sp = line.find(' ');
    out[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return out;
}

// Creates an empty marker file, or removes one. Removal ignores errors, so clearing a marker that
// is absent does nothing.
void Mark(const fs::path& p, bool on) {
  if (on) {
    WriteFile(p, "");
  } else {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

// "1712061787.123456" -> that time.
std::chrono::system_clock::time_point At(const std::string& t) {
  // For "12.5", 12 s gives 12000000 µs, and the fraction "5" is padded to the six digits "500000",
  // adding half a second. Fraction digits beyond six are dropped.
  const std::size_t dot = t.find('.');
  std::int64_t us = std::stoll(t.substr(0, dot)) * 1'000'000;
  if (dot != std::string::npos) us += std::stoll((t.substr(dot + 1) + "000000").substr(0, 6));
  return std::chrono::system_clock::time_point(std::chrono::microseconds(us));
}

}  // namespace

// peers, runs and journal are created empty up front, so the script's awk and these accessors can
// read them before any run. timed, overlaps, malformed and saved appear only once some run writes
// them.
FakeWg::FakeWg(const fs::path& dir) : bin_(dir / "bin"), state_(dir / "state") {
  fs::create_directories(bin_);
  fs::create_directories(state_);
  WriteFile(state_ / "peers", "");
  WriteFile(state_ / "runs", "");
  WriteFile(state_ / "journal", "");
  for (const std::string tool : {"wg", "wg-quick"}) {
    // Each script starts with its own S and TOOL assignments, followed by the shared body.
    WriteFile(bin_ / tool, "#!/bin/bash\nS='" + state_.string() + "'\nTOOL=" + tool + "\n" + std::string(kScript),
              true);
  }
}

std::string FakeWg::PathEnv() const {
  const char* inherited = std::getenv("PATH");
  // If PATH is unset, a common system search path follows the fakes.
  return bin_.string() + ":" + (inherited != nullptr ? inherited : "/usr/sbin:/usr/bin:/sbin:/bin");
}

void FakeWg::SetStatus(std::string_view tool, int status, std::string_view output) const {
  const std::string name(tool);
  // The status is stored as text for the script to cat. The old output file is removed first, so a
  // call with empty output stops earlier output from being printed.
  WriteFile(state_ / (name + ".status"), std::to_string(status));
  Mark(state_ / (name + ".out"), false);
  if (!output.empty()) WriteFile(state_ / (name + ".out"), output);
}

void FakeWg::SetSlow(bool on) const {
  Mark(state_ / "slow", on);
}
void FakeWg::SetHang(bool on) const {
  Mark(state_ / "hang", on);
}

// Polls every 10 ms for the "hanging" marker, which a wg run creates as it enters its wait loop.
bool FakeWg::WaitUntilHanging(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(state_ / "hanging")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> FakeWg::Runs() const {
  return Lines(ReadFile(state_ / "runs"));
}

std::vector<ToolRun> FakeWg::TimedRuns() const {
  std::vector<ToolRun> out;
  for (const std::string& line : Lines(ReadFile(state_ / "timed"))) {
    std::istringstream in(line);
    std::string t0, t1;
    in >> t0 >> t1;
    ToolRun run{At(t0), At(t1), ""};
    // A timed line holds the start time, the end time, then the tool and its arguments. Everything
    // after the two times, with leading spaces skipped, becomes line.
    std::getline(in >> std::ws, run.line);
    out.push_back(std::move(run));
  }
  return out;
}

std::string FakeWg::Journal() const {
  return ReadFile(state_ / "journal");
}
std::map<std::string, std::string> FakeWg::Peers() const {
  return ReadModel(state_ / "peers");
}
std::map<std::string, std::string> FakeWg::Saved() const {
  return ReadModel(state_ / "saved");
}
// The script appends one line whenever a run starts while the busy directory already exists, so
// the line count is the number of overlapping starts.
int FakeWg::Overlaps() const {
  return static_cast<int>(Lines(ReadFile(state_ / "overlaps")).size());
}
std::vector<std::string> FakeWg::Malformed() const {
  return Lines(ReadFile(state_ / "malformed"));
}

}  // namespace testutil
