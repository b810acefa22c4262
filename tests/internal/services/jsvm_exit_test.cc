// A process whose first script executor is a dedicated one (a parse worker's) must exit
// cleanly: the engine's exit handler once ran after the shared pool had been destroyed.
// This executable holds only this case so that no earlier test touches the shared pool.
#include <gtest/gtest.h>

#include "internal/model/config.h"
#include "internal/services/jsvm.h"
#include "jsbase/jsbase.h"

namespace internal::services {
namespace {

TEST(JsvmExit, DedicatedExecutorFirstThenSharedPool) {
  auto exec = jsbase::NewExecutor("parse-0");
  ASSERT_TRUE(exec.ok()) << exec.error().Text();
  auto worker =
      NewModelJsVM(base::Context::Background(), "t", std::string(model::kDefaultScript), *exec);
  ASSERT_TRUE(worker.ok()) << worker.error().Text();
  auto shared = NewModelJsVM(base::Context::Background(), "t", std::string(model::kDefaultScript));
  ASSERT_TRUE(shared.ok()) << shared.error().Text();
  std::string payload = R"({"id":"n","values":{"a":1}})";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto r = (*worker)->Parse("t", bytes);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)[0]->ID, "n");
}

}  // namespace
}  // namespace internal::services
