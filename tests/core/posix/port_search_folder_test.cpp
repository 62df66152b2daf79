// The search path on Linux: a folder of links stands for the ports its links
// lead to (links to nothing, dot files and plain files left out, names in
// order), and DCAXIS_PORT_PATH is read at each discovery unless the program
// set a path of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dcaxis_core.h"
#include "dcaxis_core.hpp"
#include "tests/support/session.h"

namespace dcaxis::test {
namespace {

namespace fs = std::filesystem;

// A folder of this test's own, removed at its end.
class own_folder {
public:
    // mkdtemp writes the folder's final name over the X's in the string's own buffer. If it fails,
    // path_ stays empty, which SetUp checks.
    own_folder() {
        std::string pattern = (fs::temp_directory_path() / "dcaxis-search-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    // Links are removed themselves, not the ports they lead to.
    ~own_folder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, perhaps while the other still uses it.
    own_folder(const own_folder&) = delete;
    own_folder& operator=(const own_folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The ports listed beyond the host's own.
std::vector<std::string> beyond(const std::vector<std::string>& hosts_own, const std::vector<std::string>& listed) {
    // Keeps the order of the listing, which the tests compare.
    std::vector<std::string> ours;
    for (const std::string& path : listed)
        if (std::find(hosts_own.begin(), hosts_own.end(), path) == hosts_own.end()) ours.push_back(path);
    return ours;
}

class port_search_folder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        ::unsetenv("DCAXIS_PORT_PATH");
        // An empty path, unlike null, also shuts out the environment, so this listing holds the
        // host's own ports alone. Null afterwards hands the choice back to DCAXIS_PORT_PATH for
        // the tests.
        dcaxis_set_port_search_path("");
        hosts_own = list_ports(false);
        dcaxis_set_port_search_path(nullptr);
    }
    // The search path and the environment belong to the whole process and would otherwise carry
    // over into later tests.
    void TearDown() override {
        dcaxis_set_port_search_path(nullptr);
        ::unsetenv("DCAXIS_PORT_PATH");
    }

    // Lists anew at each call and without probing, so a changed folder or variable shows at the
    // next call.
    std::vector<std::string> ours() { return beyond(hosts_own, list_ports(false)); }

    own_folder folder;
    std::vector<std::string> hosts_own;
    controller_session first, second;
};

TEST_F(port_search_folder, stands_for_the_ports_its_links_lead_to_in_name_order) {
    // Made in the opposite order to the one expected. Numbers in names count as numbers: axis9
    // comes before axis10, where a plain comparison of characters would put axis10 first.
    fs::create_symlink(second.path(), folder.path() / "axis10");
    fs::create_symlink(first.path(), folder.path() / "axis9");
    fs::create_symlink(first.path(), folder.path() / ".axis-hidden");
    fs::create_symlink(folder.path() / "nowhere", folder.path() / "axis-gone");
    std::ofstream(folder.path() / "notes") << "not a port\n";
    const std::string search_path = folder.path().string();
    dcaxis_set_port_search_path(search_path.c_str());
    // The ports are listed under the links' own paths, not under the ptys they lead to.
    EXPECT_EQ(ours(), (std::vector<std::string>{(folder.path() / "axis9").string(),
                                                (folder.path() / "axis10").string()}));
    dcaxis_set_port_search_path((search_path + "/").c_str());
    EXPECT_EQ(ours().size(), 2u) << "a folder named with its slash lists the same";
}

// The path is set once and only the folder changes, so each listing must read the folder again.
// The last link reuses the name of the first but leads to another controller.
TEST_F(port_search_folder, a_link_that_goes_leaves_the_list_and_one_that_comes_joins_it) {
    const std::string search_path = folder.path().string();
    dcaxis_set_port_search_path(search_path.c_str());
    fs::create_symlink(first.path(), folder.path() / "axis");
    EXPECT_EQ(ours(), std::vector<std::string>{(folder.path() / "axis").string()});
    fs::remove(folder.path() / "axis");
    EXPECT_EQ(ours(), std::vector<std::string>{});
    fs::create_symlink(second.path(), folder.path() / "axis");
    EXPECT_EQ(ours(), std::vector<std::string>{(folder.path() / "axis").string()});
}

TEST_F(port_search_folder, the_environment_names_the_path_unless_the_program_set_its_own) {
    // Two entries, of which the second names nothing that exists.
    const std::string variable = first.path() + ":" + (folder.path() / "none").string();
    ASSERT_EQ(::setenv("DCAXIS_PORT_PATH", variable.c_str(), 1), 0);
    EXPECT_EQ(ours(), std::vector<std::string>{first.path()}) << "a path that leads nowhere is left out";
    dcaxis_set_port_search_path(second.path().c_str());
    EXPECT_EQ(ours(), std::vector<std::string>{second.path()});
    // Empty is still a path of the program's own: it hides the variable and adds no ports. Only
    // null, below, lets the variable count again.
    dcaxis_set_port_search_path("");
    EXPECT_EQ(ours(), std::vector<std::string>{});
    dcaxis_set_port_search_path(nullptr);
    EXPECT_EQ(ours(), std::vector<std::string>{first.path()});
    // Read at each discovery, not once.
    ASSERT_EQ(::setenv("DCAXIS_PORT_PATH", second.path().c_str(), 1), 0);
    EXPECT_EQ(ours(), std::vector<std::string>{second.path()});
}

}  // namespace
}  // namespace dcaxis::test
