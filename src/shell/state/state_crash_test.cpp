// A process saving the state is killed at random moments; whatever moment it
// dies, state.json must hold one complete saved version, never a mix, a
// truncated text or nothing. The moments follow the child's own progress (it
// reports every completed save), so the test checks the same at any speed
// of the machine.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "shell/state/shell_state.h"
#include "shell/state/state_json.h"
#include "testing/testing.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;

// Version `v` of the only CA: big enough (about 48 KB) that a kill often
// lands in the middle of writing it.
StoredCa ca_version(std::uint64_t v) {
  StoredCa ca;
  ca.id = "ca";
  ca.common_name = "CA version " + std::to_string(v);
  ca.ca_type = v % 2 ? CaType::Root : CaType::Intermediate;
  ca.created_at = {1'700'000'000, static_cast<std::uint32_t>(v % 1000) * 1000};
  ca.expires_at = {2'000'000'000, 0};
  if (v % 3 == 0) ca.parent_id = "parent-" + std::to_string(v);
  ca.serial_counter = v;
  SecretString key;
  const std::string line = "line of version " + std::to_string(v) + "\n";
  while (key.size() < 48 * 1024) key.append(line.data(), line.size());
  ca.private_key_pem = std::move(key);
  return ca;
}

// The child: continues from the saved version and saves new ones until
// killed, writing one byte to `progress` after each completed save.
[[noreturn]] void save_forever(const fs::path& dir, const StateOptions& options, int progress) {
  auto loaded = ShellState::load(dir, options);
  if (!loaded) ::_exit(2);
  ShellState& state = *loaded;
  std::uint64_t v = state.cas().empty() ? 0 : state.cas().at("ca").serial_counter;
  const char byte = 's';
  for (;;) {
    if (!state.add_ca(ca_version(++v))) ::_exit(4);
    if (::write(progress, &byte, 1) != 1) ::_exit(3);
  }
}

TEST(StateCrash, EveryKillLeavesOneCompleteSavedVersion) {
  testing::TempDir temp;
  const fs::path dir = temp / "state";
  StateOptions options;
  options.system_lock_marker = temp / "no-marker";
  std::mt19937 random(12345);
  std::uint64_t last_version = 0;
  int kills_mid_save = 0;
  constexpr int kKills = 50;

  for (int kill = 0; kill < kKills; ++kill) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      save_forever(dir, options, progress[1]);
    }
    ::close(progress[1]);
    // The kill comes after the child's first completed save and after a
    // random number (0 to 2) of further ones: it then lands somewhere in
    // the save that follows, wherever the machine's speed puts it.
    const int saves = 1 + std::uniform_int_distribution<int>(0, 2)(random);
    for (int i = 0; i < saves; ++i) {
      char byte = 0;
      ASSERT_EQ(::read(progress[0], &byte, 1), 1) << "the saving process stopped before save " << i + 1;
    }
    ::kill(child, SIGKILL);
    ::close(progress[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process failed with status " << WEXITSTATUS(status);

    if (fs::exists(dir / "state.json.tmp")) ++kills_mid_save;
    auto loaded = ShellState::load(dir, options);
    ASSERT_TRUE(loaded.has_value()) << "after kill " << kill << ": " << loaded.error().debug();
    // The half-written save (the whole state, keys included) is gone once
    // the next process holds the lock.
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp")) << "after kill " << kill;
    ASSERT_EQ(loaded->cas().size(), 1u) << "after kill " << kill << ": a completed save is missing";
    const StoredCa& ca = loaded->cas().at("ca");
    ASSERT_EQ(ca, ca_version(ca.serial_counter)) << "after kill " << kill;
    // Every save the child reported is on disk.
    ASSERT_GE(ca.serial_counter, last_version + static_cast<std::uint64_t>(saves));
    last_version = ca.serial_counter;

    if (fs::exists(dir / "state.json.bak")) {
      auto backup = parse_state_json(testing::read_file(dir / "state.json.bak"));
      ASSERT_TRUE(backup.has_value()) << backup.error().debug();
      const StoredCa& previous = backup->cas.at("ca");
      EXPECT_EQ(previous, ca_version(previous.serial_counter));
      // A kill between making the backup and the replace leaves both the same.
      EXPECT_LE(previous.serial_counter, last_version);
    }
  }
  // The child spends nearly all its time inside a save, so the kills land
  // there whatever the load.
  EXPECT_GT(kills_mid_save, 0) << "no kill landed while a save was being written";
  std::printf("%d kills, %d while a save was being written, %llu versions saved\n", kKills, kills_mid_save,
              static_cast<unsigned long long>(last_version));
}

}  // namespace
}  // namespace grelk::shell
