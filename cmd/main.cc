// The driver process: settings, version line, host services, connector, then the link runs
// until a stop signal.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/format.h"
#include "logger/logger.h"
#include "sdk/driver/app.h"
#include "sdk/driver/settings.h"

namespace {

// Stands in for the connector until it is linked in.
class PlaceholderDriver : public sdk::driver::Driver {
 public:
  using Any = sdk::driver::entity::Any;
  base::Result<Any> BatchRun(const base::Context&, sdk::driver::App&,
                             const sdk::driver::entity::BatchCommand&) override {
    return base::NewError("not available");
  }
  base::Result<Any> Debug(const base::Context&, sdk::driver::App&, const std::string&) override {
    return base::NewError("未实现");
  }
  base::Result<Any> HttpProxy(const base::Context&, sdk::driver::App&, const std::string&,
                              const sdk::driver::Header&, const std::string&) override {
    return base::NewError("not available");
  }
  base::Result<Any> Run(const base::Context&, sdk::driver::App&,
                        const sdk::driver::entity::Command&) override {
    return base::NewError("not available");
  }
  base::Result<std::string> Schema(const base::Context&, sdk::driver::App&) override {
    return std::string();
  }
  base::Error Start(const base::Context&, sdk::driver::App&, const std::string&) override {
    return {};
  }
  base::Error Stop(const base::Context&, sdk::driver::App&) override { return {}; }
  base::Result<Any> WriteTag(const base::Context&, sdk::driver::App&,
                             const sdk::driver::entity::Command&) override {
    return base::NewError("不支持数据点写入");
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only the main
  // thread receives the stop signals.
  sdk::driver::BlockStopSignals();

  std::vector<std::string> args(argv, argv + argc);
  auto outcome =
      sdk::driver::LoadSettings(args, sdk::driver::ProcessEnvironment(), sdk::driver::Cfg);
  using Outcome = sdk::driver::LoadOutcome;
  switch (outcome.kind) {
    case Outcome::kOk: break;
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
  }

  logger::PlainStderr(base::Format("版本:  %s", sdk::driver::VERSION));

  auto app = sdk::driver::NewApp();
  if (!app.ok()) {
    logger::PlainStderr(app.error().Text());
    const auto* failure = app.error().As<sdk::driver::AppError>();
    std::fflush(stdout);
    std::_Exit(failure ? failure->status() : 2);
  }
  auto driver = std::make_shared<PlaceholderDriver>();
  (*app)->Start(driver);
  std::fflush(stdout);
  // Other threads (the bus client's, the link's) may still be winding down; like the
  // original process, exit without running their destructors under them.
  std::_Exit(0);
}
