#include "cli/output.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "cli/failure.hpp"
#include "faults/unprivileged.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_home.hpp"

namespace vorlane::cli {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vorlane_test::make_temp_dir("vorlane-cli-output"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OutputFile, NewFileIsOwnerOnly) {
  const auto path = dir_ / "seed.json";
  std::ostringstream out;
  write_result("{\"a\":1}\n", path.string(), out);
  EXPECT_EQ(slurp(path), "{\"a\":1}\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(out.str(), "");
}

TEST_F(OutputFile, ReplacesAWorldReadableFileWholeAndTightensItsMode) {
  const auto path = dir_ / "state.json";
  {
    std::ofstream old(path);
    old << std::string(10000, 'x');
  }
  fs::permissions(path, static_cast<fs::perms>(0644));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::ostringstream out;
  write_result("new", path.string(), out);
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Replaced by a rename, not rewritten in place: a reader never sees it half-written.
  EXPECT_NE(before.st_ino, after.st_ino);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(OutputFile, AMissingDirectoryIsRefusedAndCreatesNothing) {
  std::ostringstream out;
  EXPECT_THROW(check_output((dir_ / "nope" / "f.json").string()), UsageError);
  EXPECT_THROW(write_result("x", (dir_ / "nope" / "f.json").string(), out), UsageError);
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

enum class Outcome { written, refused, fails };

std::ostream& operator<<(std::ostream& os, Outcome outcome) {
  return os << (outcome == Outcome::written ? "written" : outcome == Outcome::refused ? "refused" : "fails");
}

// What a path leads to, without following a last link.
std::string node_type(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: return "file";
    case S_IFLNK: return "link";
    case S_IFIFO: return "fifo";
    case S_IFCHR: return "char";
    case S_IFBLK: return "block";
    case S_IFSOCK: return "socket";
    case S_IFDIR: return "dir";
  }
  return "other";
}

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// The regular files under `dir` (links not followed) and their contents.
std::map<fs::path, std::string> regular_files(const fs::path& dir) {
  std::map<fs::path, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (node_type(e.path()) == "file") files[e.path()] = slurp(e.path());
  }
  return files;
}

// Every kind of node a person may name with --output, or find planted there.
// Each case builds its node in the directory and says what it expects; the
// node itself must keep its type unless the result was renamed into place.
TEST_F(OutputFile, EachKindOfNodeIsWrittenTheWayItCanBeOrRefused) {
  const bool root = vorlane_fault::running_as_root();
  struct Case {
    const char* name;
    bool needs_root;
    // Builds the node; returns the --output path.
    std::function<fs::path(const fs::path& dir)> make;
    Outcome outcome;
    const char* type_after;  // of the --output path itself
  };
  platform::UniqueFd reader;     // of the FIFO and the pipe cases
  platform::UniqueFd keep_open;  // the pipe's write end, the bound socket
  const std::string text = "{\"cookies\": []}\n";
  const auto touch = [](const fs::path& p, const std::string& content) { std::ofstream(p) << content; };
  const Case cases[] = {
      {"absent", false, [](const fs::path& d) { return d / "new.json"; }, Outcome::written, "file"},
      {"a name of 255 bytes leaves room for the temporary one", false,
       [](const fs::path& d) { return d / std::string(255, 'n'); }, Outcome::written, "file"},
      {"a name of 256 bytes", false, [](const fs::path& d) { return d / std::string(256, 'n'); }, Outcome::refused,
       "absent"},
      {"own regular file", false,
       [&](const fs::path& d) {
         touch(d / "old.json", "old");
         return d / "old.json";
       },
       Outcome::written, "file"},
      {"link to own regular file", false,
       [&](const fs::path& d) {
         touch(d / "real.json", "old");
         fs::create_symlink("real.json", d / "link.json");
         return d / "link.json";
       },
       Outcome::written, "link"},
      {"FIFO with a reader", false,
       [&](const fs::path& d) {
         EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
         reader = platform::UniqueFd(::open((d / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         return d / "fifo";
       },
       Outcome::written, "fifo"},
      // Fails at once rather than hanging until someone reads.
      {"FIFO nobody reads", false,
       [&](const fs::path& d) {
         EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
         return d / "fifo";
       },
       Outcome::fails, "fifo"},
      {"link to /proc/self/fd of a pipe", false,
       [&](const fs::path& d) {
         int fds[2];
         EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
         reader = platform::UniqueFd(fds[0]);
         keep_open = platform::UniqueFd(fds[1]);
         fs::create_symlink("/proc/self/fd/" + std::to_string(fds[1]), d / "stdout");
         return d / "stdout";
       },
       Outcome::written, "link"},
      {"a device like /dev/null", true,
       [](const fs::path& d) {
         EXPECT_EQ(::mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         return d / "null";
       },
       Outcome::written, "char"},
      {"a device like /dev/full", true,
       [](const fs::path& d) {
         EXPECT_EQ(::mknod((d / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
         return d / "full";
       },
       Outcome::fails, "char"},
      {"block device", true,
       [](const fs::path& d) {
         EXPECT_EQ(::mknod((d / "disk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
         return d / "disk";
       },
       Outcome::refused, "block"},
      {"socket", false,
       [&](const fs::path& d) {
         keep_open = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const auto path = (d / "sock").string();
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         EXPECT_EQ(::bind(keep_open.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         return d / "sock";
       },
       Outcome::refused, "socket"},
      {"directory", false,
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         return d / "sub";
       },
       Outcome::refused, "dir"},
      {"a name ending in /", false,
       [](const fs::path& d) { return fs::path(d.string() + "/"); }, Outcome::refused, "dir"},
      // Nothing is created through it, and the link is not replaced.
      {"dangling link", false,
       [](const fs::path& d) {
         fs::create_symlink(d / "gone" / "x.json", d / "dangling");
         return d / "dangling";
       },
       Outcome::refused, "link"},
      {"dangling link to a missing file in an existing directory", false,
       [](const fs::path& d) {
         fs::create_symlink("missing.json", d / "dangling");
         return d / "dangling";
       },
       Outcome::refused, "link"},
      {"link loop", false,
       [](const fs::path& d) {
         fs::create_symlink("b", d / "a");
         fs::create_symlink("a", d / "b");
         return d / "a";
       },
       Outcome::refused, "link"},
      {"file owned by another user", true,
       [&](const fs::path& d) {
         touch(d / "theirs.json", "theirs");
         vorlane_fault::set_owner_and_mode((d / "theirs.json").string(), vorlane_fault::kUnprivilegedUid,
                                           vorlane_fault::kUnprivilegedGid, 0644);
         return d / "theirs.json";
       },
       Outcome::refused, "file"},
      {"link to a file owned by another user", true,
       [&](const fs::path& d) {
         touch(d / "theirs.json", "theirs");
         vorlane_fault::set_owner_and_mode((d / "theirs.json").string(), vorlane_fault::kUnprivilegedUid,
                                           vorlane_fault::kUnprivilegedGid, 0644);
         fs::create_symlink("theirs.json", d / "mine.json");
         return d / "mine.json";
       },
       Outcome::refused, "link"},
      // Another user's link in a world-writable sticky directory, aimed at a
      // file only the caller may write.
      {"link planted in a sticky directory", true,
       [&](const fs::path& d) {
         touch(d / "private", "secret");
         ::chmod((d / "private").c_str(), 0600);
         fs::create_directory(d / "tmp");
         ::chmod((d / "tmp").c_str(), 01777);
         fs::create_symlink(d / "private", d / "tmp" / "out.json");
         EXPECT_EQ(::lchown((d / "tmp" / "out.json").c_str(), vorlane_fault::kUnprivilegedUid,
                            vorlane_fault::kUnprivilegedGid),
                   0);
         return d / "tmp" / "out.json";
       },
       Outcome::refused, "link"},
      {"through a directory link of our own", false,
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         fs::create_symlink("real", d / "dlink");
         return d / "dlink" / "seed.json";
       },
       Outcome::written, "file"},
      // The same planted link, as a directory on the way: the file would land
      // in the other user's directory.
      {"directory link planted in a sticky directory", true,
       [&](const fs::path& d) {
         fs::create_directory(d / "theirs");
         fs::create_directory(d / "tmp");
         ::chmod((d / "tmp").c_str(), 01777);
         fs::create_symlink(d / "theirs", d / "tmp" / "dlink");
         EXPECT_EQ(::lchown((d / "tmp" / "dlink").c_str(), vorlane_fault::kUnprivilegedUid,
                            vorlane_fault::kUnprivilegedGid),
                   0);
         return d / "tmp" / "dlink" / "seed.json";
       },
       Outcome::refused, "absent"},
      // Reached through a link of our own, and from inside a link's target.
      {"our link to a planted directory link", true,
       [&](const fs::path& d) {
         fs::create_directory(d / "theirs");
         fs::create_directory(d / "tmp");
         fs::create_symlink(d / "theirs", d / "tmp" / "dlink");
         EXPECT_EQ(::lchown((d / "tmp" / "dlink").c_str(), vorlane_fault::kUnprivilegedUid,
                            vorlane_fault::kUnprivilegedGid),
                   0);
         fs::create_symlink("tmp/dlink", d / "mine");
         return d / "mine" / "seed.json";
       },
       Outcome::refused, "absent"},
      {"our file link whose target passes a planted directory link", true,
       [&](const fs::path& d) {
         fs::create_directory(d / "theirs");
         touch(d / "theirs" / "seed.json", "left by them");
         fs::create_symlink(d / "theirs", d / "dlink");
         EXPECT_EQ(::lchown((d / "dlink").c_str(), vorlane_fault::kUnprivilegedUid, vorlane_fault::kUnprivilegedGid),
                   0);
         fs::create_symlink("dlink/seed.json", d / "out.json");
         return d / "out.json";
       },
       Outcome::refused, "link"},
      {"directory link loop", false,
       [](const fs::path& d) {
         fs::create_symlink("lb", d / "la");
         fs::create_symlink("la", d / "lb");
         return d / "la" / "x.json";
       },
       Outcome::refused, "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;  // such a node cannot exist for this user
    const auto dir = dir_ / "case";
    fs::create_directory(dir);
    const auto path = c.make(dir);
    const auto before = regular_files(dir);
    std::ostringstream out;
    Outcome got = Outcome::written;
    try {
      write_result(text, path.string(), out);
    } catch (const UsageError& e) {
      got = Outcome::refused;
      EXPECT_EQ(std::string(e.what()).rfind("--output ", 0), 0u) << e.what();
    } catch (const std::exception&) {
      got = Outcome::fails;
    }
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(node_type(path), c.type_after);
    if (got == Outcome::refused) {
      // check_output, before any browser work, says the same.
      EXPECT_THROW(check_output(path.string()), UsageError);
    }
    if (got == Outcome::written && reader.get() >= 0) {
      EXPECT_EQ(drain(reader.get()), text);
    } else if (got == Outcome::written && c.type_after != std::string("char")) {
      EXPECT_EQ(slurp(path), text);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    if (got != Outcome::written) {
      // Nothing it could reach was changed or added.
      EXPECT_EQ(regular_files(dir), before);
    }
    // No temporary file is left in any case.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().rfind(".vorlane-", 0), std::string::npos) << e.path();
    }
    reader = platform::UniqueFd();
    keep_open = platform::UniqueFd();
    fs::remove_all(dir);
  }
}

// What a person reads when the result cannot go where they said: the words
// of each refusal and failure, whole, and the kind of error it is.
TEST_F(OutputFile, EachRefusalAndFailureIsSaidInItsOwnWords) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;
    std::function<std::string(const fs::path& path)> words;
    bool usage;  // a UsageError, before any browser work
  };
  const auto refused = [](const std::string& why) {
    return [why](const fs::path& p) { return "--output " + why + ": " + p.string(); };
  };
  std::vector<Case> cases = {
      {"missing directory", [](const fs::path& d) { return d / "nope" / "f.json"; },
       [](const fs::path& p) { return "--output 所在的目录不存在或不可写: " + p.parent_path().string(); }, true},
      {"directory",
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         return d / "sub";
       },
       refused("指向一个目录"), true},
      {"name too long", [](const fs::path& d) { return d / std::string(256, 'n'); }, refused("的文件名过长"), true},
      {"dangling link",
       [](const fs::path& d) {
         fs::create_symlink("missing.json", d / "dangling");
         return d / "dangling";
       },
       refused("是无法解析的符号链接"), true},
      {"link loop",
       [](const fs::path& d) {
         fs::create_symlink("b", d / "a");
         fs::create_symlink("a", d / "b");
         return d / "a";
       },
       refused("的符号链接层数过多或成环"), true},
      {"socket",
       [](const fs::path& d) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, (d / "sock").c_str(), sizeof address.sun_path - 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
         return d / "sock";
       },
       refused("不是普通文件、FIFO 或字符设备"), true},
      {"FIFO nobody reads",
       [](const fs::path& d) {
         EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
         return d / "fifo";
       },
       [](const fs::path& p) { return "没有进程在读取 --output 的 FIFO，结果未写入：" + p.string(); }, false},
      {"a device that takes nothing", [](const fs::path&) { return fs::path("/dev/full"); },
       [](const fs::path& p) {
         return "无法写入 --output " + p.string() + ": " + std::generic_category().message(ENOSPC);
       },
       false},
  };
  std::vector<Case> as_root = {
      {"file owned by another user",
       [](const fs::path& d) {
         std::ofstream(d / "theirs.json") << "theirs";
         vorlane_fault::set_owner_and_mode((d / "theirs.json").string(), vorlane_fault::kUnprivilegedUid,
                                           vorlane_fault::kUnprivilegedGid, 0644);
         return d / "theirs.json";
       },
       refused("属于其他用户 (uid " + std::to_string(vorlane_fault::kUnprivilegedUid) + ")，拒绝写入"), true},
      {"link of another user",
       [](const fs::path& d) {
         std::ofstream(d / "mine.json") << "mine";
         fs::create_symlink("mine.json", d / "planted.json");
         EXPECT_EQ(::lchown((d / "planted.json").c_str(), vorlane_fault::kUnprivilegedUid,
                            vorlane_fault::kUnprivilegedGid),
                   0);
         return d / "planted.json";
       },
       refused("经过属于其他用户的符号链接，拒绝跟随"), true},
  };
  if (vorlane_fault::running_as_root()) cases.insert(cases.end(), as_root.begin(), as_root.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = dir_ / "case";
    fs::create_directory(dir);
    const auto path = c.make(dir);
    std::ostringstream out;
    try {
      write_result("{}", path.string(), out);
      ADD_FAILURE() << "written";
    } catch (const UsageError& e) {
      EXPECT_TRUE(c.usage);
      EXPECT_EQ(e.what(), c.words(path));
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.usage);
      EXPECT_EQ(e.what(), c.words(path));
    }
    fs::remove_all(dir);
  }
}

TEST(OutputStream, WithoutAPathTheTextGoesToTheStream) {
  std::ostringstream out;
  write_result("hello\n", std::nullopt, out);
  EXPECT_EQ(out.str(), "hello\n");
}

// A result that never reached standard output (a full disk behind a
// redirection) is a failure, not a success.
TEST(OutputStream, AStreamThatCannotTakeTheTextIsAFailure) {
  std::ofstream full("/dev/full");
  ASSERT_TRUE(full.is_open());
  EXPECT_THROW(write_result(std::string(100000, 'x'), std::nullopt, full), std::runtime_error);
  std::ostream closed(nullptr);
  EXPECT_THROW(write_result("x", std::nullopt, closed), std::runtime_error);
}

}  // namespace
}  // namespace vorlane::cli
