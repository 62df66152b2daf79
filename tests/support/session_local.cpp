// The native backend: the virtual controller runs on a thread of the test.
#include "sim/virtual_controller.h"
#include "tests/support/session.h"

namespace dcaxis::test {
namespace {

class local_backend final : public controller_backend {
public:
    std::string device_path() override { return controller_.path(); }
    std::string control(const std::string& line) override { return controller_.control(line); }

private:
    sim::virtual_controller controller_;
};

}  // namespace

std::unique_ptr<controller_backend> start_controller() { return std::make_unique<local_backend>(); }

bool running_under_wine() { return false; }

}  // namespace dcaxis::test
