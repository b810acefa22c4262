// The driver process: settings, version line, host services, connector, then the link runs
// until a stop signal.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/format.h"
#include "internal/services/driver.h"
#include "logger/logger.h"
#include "sdk/driver/app.h"
#include "sdk/driver/settings.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only the main
  // thread receives the stop signals.
  sdk::driver::BlockStopSignals();
  // The allocator gives each thread that meets contention an arena of its own (up to eight
  // per core), and an arena keeps what is freed into it. The driver's threads come and go
  // with every Start, so its memory spread over more arenas each time: ten re-applied
  // Starts under traffic raised resident memory by a quarter, never given back; with two
  // arenas it stayed level. The script executors allocate without pause, though, and a
  // thread keeps the arena it was given: on few arenas two busy executors often shared one
  // and waited for each other's lock. On two cores a command response phase then ran at a
  // third of its rate with eight times the context switches, in a quarter of the runs on two
  // arenas and a tenth on four, and in none of 22 on eight; on 15 cores, 3,000 command
  // responses a second on two arenas against 6,700 on eight. Eight, whatever the cores,
  // kept memory level across Starts (a 300 s soak) and 100 idle tables at the same resident
  // size as two. An operator's own MALLOC_ARENA_MAX still decides.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 8);

  std::vector<std::string> args(argv, argv + argc);
  auto outcome =
      sdk::driver::LoadSettings(args, sdk::driver::ProcessEnvironment(), sdk::driver::cfg);
  using Outcome = sdk::driver::LoadOutcome;
  switch (outcome.kind) {
    case Outcome::kOk:
      break;
    case Outcome::kHelp:
    case Outcome::kBadFlag:
      std::fputs(outcome.message.c_str(), stderr);
      return outcome.exit_status;
    case Outcome::kFlagBinding:
      logger::PlainStderr("读取命令行参数错误, " + outcome.message);
      return 1;
    case Outcome::kReadError:
      logger::PlainStderr("读取配置错误, " + outcome.message);
      return 1;
    case Outcome::kDecodeError:
      logger::PlainStderr("配置解析错误: " + outcome.message);
      return 1;
    case Outcome::kInvalid:
      logger::PlainStderr(outcome.message);
      return outcome.exit_status;
  }

  logger::PlainStderr(base::Format("版本:  %s", sdk::driver::kVersion));

  auto app = sdk::driver::NewApp();
  if (!app.ok()) {
    logger::PlainStderr(app.error().Text());
    const auto* failure = app.error().As<sdk::driver::AppError>();
    std::fflush(stdout);
    std::_Exit(failure ? failure->status() : 2);
  }
  auto driver = std::make_shared<internal::services::MqttClientDriver>();
  (*app)->Start(driver);
  std::fflush(stdout);
  // Other threads (the bus client's, the link's) may still be winding down: exit without
  // running the destructors of what they use under them.
  std::_Exit(0);
}
