// Removing the owned profile: only it, proved after every link is followed,
// and never through a link.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "attach/attach_fixtures.hpp"
#include "support/temp_home.hpp"
#include "support/test_browser.hpp"
#include "vorlane/amazon_rufus/domain/exceptions.hpp"
#include "vorlane/amazon_rufus/services/attach/attach.hpp"
#include "vorlane/amazon_rufus/services/browser.hpp"

namespace {

namespace attach = vorlane::amazon_rufus::services::attach;
namespace fs = std::filesystem;
using attach_test::read_file;
using attach_test::write_file;
using vorlane::amazon_rufus::domain::ChromeCdpUnavailableError;
using vorlane::amazon_rufus::services::BrowserAttachService;

const std::string kOutside = "拒绝删除非 vorlane Rufus Chrome profile";
const std::string kWrongName = "拒绝删除非 Rufus 调试 Chrome profile";
const std::string kNotDirectory = "vorlane Rufus Chrome profile 不是目录，拒绝删除。";

class ProfileRemoval : public ::testing::Test {

 public:  // the refusal table arranges through a reference to the fixture
  fs::path root() const { return home.path() / ".vorlane" / "chrome-profiles"; }
  fs::path profile(int port) const { return root() / ("amazon-rufus-" + std::to_string(port)); }

  // A profile with nested contents and a file inside.
  void fill(const fs::path& dir) {
    write_file(dir / "Default" / "Preferences", "{}");
    write_file(dir / "Default" / "Cache" / "data_0", "x");
    write_file(dir / "Local State", "{}");
  }

  std::string refusal(const std::string& cdp_url) {
    try {
      attach::clear_owned_profile(vorlane_test::endpoint_of(cdp_url));
    } catch (const ChromeCdpUnavailableError& e) {
      return e.what();
    }
    return "no error";
  }

  vorlane_test::TempHome home;
  fs::path outside = home.path() / "outside";
};

TEST_F(ProfileRemoval, NoProfileCreatesNothing) {
  EXPECT_FALSE(attach::clear_owned_profile(vorlane_test::endpoint_of("http://127.0.0.1:9222")));
  EXPECT_FALSE(fs::exists(home.path() / ".vorlane"));
}

TEST_F(ProfileRemoval, WholeTreeGoesOnceAndOnlyForItsPort) {
  fill(profile(9222));
  fill(profile(9333));
  BrowserAttachService service(BrowserAttachService::Seams{
      .load_client = []() -> std::unique_ptr<automation::Client> { throw std::runtime_error("no client"); }});

  const auto cleared = service.clear_owned_profile();  // the default CDP URL: port 9222
  EXPECT_TRUE(cleared.deleted);
  EXPECT_EQ(cleared.profile_dir, profile(9222));
  EXPECT_FALSE(fs::exists(profile(9222)));
  EXPECT_TRUE(fs::exists(profile(9333) / "Default" / "Preferences"));
  EXPECT_TRUE(fs::is_directory(root()));
  const auto again = service.clear_owned_profile();
  EXPECT_FALSE(again.deleted);
  EXPECT_EQ(again.profile_dir, profile(9222));  // named even when there was none

  const auto other = service.clear_owned_profile({.cdp_url = "http://localhost:9333/"});
  EXPECT_TRUE(other.deleted);
  EXPECT_EQ(other.profile_dir, profile(9333));
  EXPECT_FALSE(fs::exists(profile(9333)));
  EXPECT_TRUE(fs::is_directory(root()));
}

TEST_F(ProfileRemoval, ABlankBeforeTheUrlDoesNotTurnItIntoTheDefaultPort) {
  fill(profile(9222));
  fill(profile(9333));
  EXPECT_TRUE(attach::clear_owned_profile(vorlane_test::endpoint_of(" http://127.0.0.1:9333")));
  EXPECT_FALSE(fs::exists(profile(9333)));
  EXPECT_TRUE(fs::exists(profile(9222) / "Default" / "Preferences"));
}

TEST_F(ProfileRemoval, LinksInsideAreRemovedAsLinks) {
  fill(profile(9222));
  write_file(outside / "keep.txt", "keep");
  write_file(outside / "sub" / "deep.txt", "deep");
  fs::create_directory_symlink(outside, profile(9222) / "Default" / "linked-dir");
  fs::create_symlink(outside / "keep.txt", profile(9222) / "linked-file");
  fs::create_symlink(home.path() / "nowhere", profile(9222) / "dangling");
  fs::create_directory_symlink(root(), profile(9222) / "root-link");

  EXPECT_TRUE(attach::clear_owned_profile(vorlane_test::endpoint_of("http://127.0.0.1:9222")));

  EXPECT_FALSE(fs::exists(fs::symlink_status(profile(9222))));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_file(outside / "sub" / "deep.txt"), "deep");
  EXPECT_TRUE(fs::is_directory(root()));
}

TEST_F(ProfileRemoval, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    void (*arrange)(ProfileRemoval&);
    std::string message;
  };
  const Case cases[] = {
      {"link to a directory outside the root",
       [](ProfileRemoval& t) {
         t.fill(t.outside);
         fs::create_directories(t.root());
         fs::create_directory_symlink(t.outside, t.profile(9222));
       },
       kOutside},
      {"link to another directory inside the root",
       [](ProfileRemoval& t) {
         t.fill(t.root() / "other");
         fs::create_directory_symlink(t.root() / "other", t.profile(9222));
       },
       kWrongName},
      {"link to another port's owned profile",
       [](ProfileRemoval& t) {
         t.fill(t.profile(9333));
         fs::create_directory_symlink(t.profile(9333), t.profile(9222));
       },
       kWrongName},
      {"a file in place of the directory",
       [](ProfileRemoval& t) { write_file(t.profile(9222), "not a profile"); },
       kNotDirectory},
      // A dangling link leads where its target would be; every launch fails on it.
      {"dangling link to a missing directory outside the root",
       [](ProfileRemoval& t) {
         fs::create_directories(t.root());
         fs::create_symlink(t.home.path() / "gone", t.profile(9222));
       },
       kOutside},
      {"dangling relative link to a missing name inside the root",
       [](ProfileRemoval& t) {
         fs::create_directories(t.root());
         fs::create_symlink("missing/../amazon-rufus-9333", t.profile(9222));
       },
       kWrongName},
      {"link to itself",
       [](ProfileRemoval& t) {
         fs::create_directories(t.root());
         fs::create_symlink("amazon-rufus-9222", t.profile(9222));
       },
       kNotDirectory},
      {"two links leading to each other",
       [](ProfileRemoval& t) {
         fs::create_directories(t.root());
         fs::create_symlink(t.root() / "other", t.profile(9222));
         fs::create_symlink(t.profile(9222), t.root() / "other");
       },
       kNotDirectory},
      {"a link to a file inside the root",
       [](ProfileRemoval& t) {
         write_file(t.root() / "amazon-rufus-9222.txt", "x");
         fs::create_symlink(t.root() / "amazon-rufus-9222.txt", t.profile(9222));
       },
       kWrongName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / ".vorlane");
    fs::remove_all(outside);
    c.arrange(*this);
    const auto before = fs::symlink_status(profile(9222)).type();

    EXPECT_EQ(refusal("http://127.0.0.1:9222"), c.message);

    EXPECT_EQ(fs::symlink_status(profile(9222)).type(), before);
  }
  // The survivors of the last cases are all still there.
  EXPECT_TRUE(fs::exists(root() / "amazon-rufus-9222.txt"));
}

TEST_F(ProfileRemoval, TargetsOfRefusedLinksSurvive) {
  fill(outside);
  fs::create_directories(root());
  fs::create_directory_symlink(outside, profile(9222));
  EXPECT_EQ(refusal("http://127.0.0.1:9222"), kOutside);
  EXPECT_TRUE(fs::is_symlink(profile(9222)));
  EXPECT_TRUE(fs::exists(outside / "Default" / "Preferences"));
}

TEST_F(ProfileRemoval, RootThatIsALinkIsResolved) {
  const auto real_root = home.path() / "real-profiles";
  fill(real_root / "amazon-rufus-9222");
  fs::create_directories(home.path() / ".vorlane");
  fs::create_directory_symlink(real_root, root());

  EXPECT_TRUE(attach::clear_owned_profile(vorlane_test::endpoint_of("http://127.0.0.1:9222")));
  EXPECT_FALSE(fs::exists(real_root / "amazon-rufus-9222"));
  EXPECT_TRUE(fs::is_symlink(root()));
  EXPECT_TRUE(fs::is_directory(real_root));
}

TEST_F(ProfileRemoval, LinkLoopIsRefusedWithTheLookupErrorAsCause) {
  fs::create_directories(home.path() / ".vorlane");
  fs::create_symlink("chrome-profiles", root());  // the root itself loops
  try {
    attach::clear_owned_profile(vorlane_test::endpoint_of("http://127.0.0.1:9222"));
    ADD_FAILURE() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), kNotDirectory);
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const fs::filesystem_error& cause) {
      EXPECT_EQ(cause.code(), std::errc::too_many_symbolic_link_levels);
    }
  }
  EXPECT_TRUE(fs::is_symlink(root()));
}

// Chromium's lock on a profile is a link to "host-pid". A browser alive on this
// host holds the profile; a lock it left behind when it died, or one written
// on another host, holds nothing.
TEST_F(ProfileRemoval, LockOfALiveBrowserRefusesAndAStaleOneDoesNot) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string self = std::to_string(::getpid());
  const pid_t zombie = ::fork();  // exits at once and stays unreaped until the end
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  const pid_t reaped = ::fork();
  ASSERT_GE(reaped, 0);
  if (reaped == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
  while (::kill(zombie, 0) == 0 && attach_test::read_file("/proc/" + std::to_string(zombie) + "/stat").find(") Z") ==
                                       std::string::npos)
    ::usleep(1000);

  struct Case {
    const char* name;
    std::string lock;  // the link's target
    bool refused;
  };
  const Case cases[] = {
      {"this host, a live process", std::string(host) + "-" + self, true},
      {"this host, a process that is gone", std::string(host) + "-" + std::to_string(reaped), false},
      {"this host, a process that died unreaped", std::string(host) + "-" + std::to_string(zombie), false},
      {"another host", std::string(host) + "x-" + self, false},
      {"not the browser's form", std::string(host) + "-" + self + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(profile(9222));
    fs::create_symlink(c.lock, profile(9222) / "SingletonLock");
    if (c.refused) {
      EXPECT_EQ(refusal("http://127.0.0.1:9222"),
                "vorlane Rufus Chrome profile 正被运行中的调试 Chrome 使用（进程 " + self + "），请先关闭它后重试。");
      EXPECT_TRUE(fs::exists(profile(9222) / "Default" / "Cache" / "data_0"));
      fs::remove_all(profile(9222));
    } else {
      EXPECT_TRUE(attach::clear_owned_profile(vorlane_test::endpoint_of("http://127.0.0.1:9222")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(profile(9222))));
    }
  }
  ::waitpid(zombie, nullptr, 0);
}

// A user may delete their own profile whatever directories above their home
// let them only pass through (mode 0711, as on shared machines). Run as an
// unprivileged user in a child: root passes every permission check.
TEST(ProfileRemovalPermissions, DirectoriesAboveTheHomeNeedOnlyBeSearchable) {
  constexpr uid_t kNobody = 65534;
  const fs::path outer = vorlane_test::make_temp_dir("vorlane-search-only");
  const fs::path home = outer / "home";
  const fs::path profile = home / ".vorlane" / "chrome-profiles" / "amazon-rufus-9222";
  write_file(profile / "Default" / "Preferences", "{}");
  for (const auto& entry : fs::recursive_directory_iterator(home))
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  fs::permissions(outer, static_cast<fs::perms>(0711));

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(30);
    ::setenv("HOME", home.c_str(), 1);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(3);
    try {
      ::_exit(attach::clear_owned_profile(vorlane_test::endpoint_of("http://127.0.0.1:9222")) ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(fs::is_directory(profile.parent_path()));
  fs::permissions(outer, static_cast<fs::perms>(0700));
  fs::remove_all(outer);
}

// Port 0 names no browser: it is refused, not taken for the default port's profile.
TEST_F(ProfileRemoval, APortThatNamesNoBrowserIsAnInvalidValueAndDeletesNothing) {
  fill(profile(9222));
  for (const char* url : {"http://127.0.0.1:99999", "http://127.0.0.1:0"})
    EXPECT_THROW(BrowserAttachService().clear_owned_profile({.cdp_url = url}), std::invalid_argument) << url;
  EXPECT_TRUE(fs::exists(profile(9222) / "Default" / "Preferences"));
}

}  // namespace
