#include "files/text_file.h"

#include "app/command_table.h"
#include "app/runtime.h"
#include "command_answer.h"
#include "platform/errno_text.h"
#include "shell/chosen_paths.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace kestro {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write(const fs::path& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary) << contents;
}

// The names in a folder: a failed or finished write leaves no temporary file behind.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

struct Folder : ::testing::Test {
    fs::path root =
        fs::temp_directory_path() / fs::path("kestro-files-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Folder() { fs::create_directories(root); }
    ~Folder() override
    {
        for (const auto& mount : m_mounts) ::umount2(mount.c_str(), MNT_DETACH);
        fs::remove_all(root);
    }

    // A small file system of its own at `root / name`, or nothing where this test may not
    // mount (it is not root, or has no CAP_SYS_ADMIN in its container).
    std::optional<fs::path> tmpfs(const std::string& name, const char* options)
    {
        fs::path at = root / name;
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) return std::nullopt;
        m_mounts.push_back(at);
        return at;
    }

private:
    std::vector<fs::path> m_mounts;
};

struct SaveCommand : Folder {
    Runtime runtime{2};
    CommandTable table{runtime};
    ChosenPaths chosen;

    SaveCommand() { add_file_commands(table, chosen); }

    std::pair<bool, std::string> save(const std::string& path, const std::string& text)
    {
        return call(Json{{"path", path}, {"text", text}});
    }

    std::pair<bool, std::string> save_part(const std::string& path, const std::string& text, int part, bool more)
    {
        return call(Json{{"path", path}, {"text", text}, {"part", part}, {"more", more}});
    }

    std::pair<bool, std::string> call(Json args)
    {
        CommandAnswer answer;
        EXPECT_TRUE(table.dispatch(Invoke{"save_text_file", std::move(args), "subtitle", answer.responder}));
        return answer.future.get();
    }
};

TEST_F(SaveCommand, WritesOnlyWhereTheSaveDialogSaid)
{
    fs::path target = root / "Veskan 2026-12-17 14-05.txt";
    fs::path elsewhere = root / "elsewhere.txt";
    write(elsewhere, "kept");
    chosen.remember(target.string());

    for (const auto& path : {elsewhere.string(), elsewhere.string() + "/", (root / "." / target.filename()).string(),
                             root.string(), std::string("relative.txt")}) {
        EXPECT_EQ(save(path, "x"), std::pair(false, "not_chosen: " + path + " was not chosen in the save dialog"));
    }
    EXPECT_EQ(read(elsewhere), "kept");
    EXPECT_EQ(names_in(root), std::vector<std::string>{"elsewhere.txt"});

    const std::string text = "\xEF\xBB\xBF你好, \"world\"\r\n👍🏽 \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7\n";
    EXPECT_EQ(save(target.string(), text), std::pair(true, std::string("null")));
    EXPECT_EQ(read(target), text);
}

TEST_F(SaveCommand, TheSamePathTwiceIsReplacedWholeKeepingItsPermissions)
{
    fs::path target = root / "talk.srt";
    chosen.remember(target.string());
    ASSERT_TRUE(save(target.string(), std::string(100000, 'a')).first);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_TRUE(save(target.string(), "short").first);
    EXPECT_EQ(read(target), "short");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    EXPECT_EQ(names_in(root), std::vector<std::string>{"talk.srt"});
}

TEST_F(SaveCommand, ALongTextComesInPartsAndIsWrittenOnceTheLastHasCome)
{
    fs::path target = root / "long.csv";
    chosen.remember(target.string());
    const std::pair<bool, std::string> done{true, "null"};
    EXPECT_EQ(save_part(target.string(), "a stale start", 0, true), done);
    // Part 0 starts the text anew.
    EXPECT_EQ(save_part(target.string(), "one,", 0, true), done);
    EXPECT_EQ(save_part(target.string(), "two,", 1, true), done);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(save_part(target.string(), "three", 2, false), done);
    EXPECT_EQ(read(target), "one,two,three");

    // A part out of order drops the text: nothing is written from what came before it.
    EXPECT_EQ(save_part(target.string(), "new ", 0, true), done);
    EXPECT_EQ(save_part(target.string(), "skipped ", 2, true),
              std::pair(false, std::string("failed: part 2 of the text came out of order")));
    EXPECT_FALSE(save_part(target.string(), "end", 1, false).first);
    EXPECT_EQ(read(target), "one,two,three");
    EXPECT_EQ(names_in(root), std::vector<std::string>{"long.csv"});
}

TEST_F(SaveCommand, ReadsItsArguments)
{
    CommandAnswer answer;
    ASSERT_TRUE(table.dispatch(Invoke{"save_text_file", Json{{"path", 5}}, "subtitle", answer.responder}));
    auto [ok, text] = answer.future.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "invalid args `path` for command `save_text_file`: invalid type: integer `5`, expected a string");
}

// A folder that went away, a file where the path needs a folder, a target that is a folder: the
// old state stays and nothing new is left. Run without mounts, so they hold anywhere.
TEST_F(Folder, AFailedWriteLeavesNothingAndSaysWhy)
{
    fs::create_directories(root / "gone");
    fs::remove(root / "gone");
    write(root / "plain", "a file");
    fs::create_directories(root / "a folder");
    struct Case {
        fs::path path;
        WriteFailure reason;
    };
    for (const auto& c : std::initializer_list<Case>{
             {root / "gone" / "talk.txt", WriteFailure::folder_missing},
             {root / "plain" / "talk.txt", WriteFailure::folder_missing},
             {root / "a folder", WriteFailure::failed},
         }) {
        auto written = write_file_replacing(c.path.string(), "text");
        ASSERT_FALSE(written) << c.path;
        EXPECT_EQ(written.error().reason, c.reason) << c.path << ": " << written.error().message;
    }
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"a folder", "plain"}));
    EXPECT_EQ(read(root / "plain"), "a file");
    EXPECT_TRUE(fs::is_empty(root / "a folder"));
}

// A disk that fills during the write and a file system mounted read-only, on small tmpfs mounts
// of the test's own: running as root, a folder without write permission would not stop it.
TEST_F(Folder, AFullOrReadOnlyDiskKeepsTheOldFile)
{
    auto full = tmpfs("full", "size=64k");
    if (!full) GTEST_SKIP() << "this test may not mount a tmpfs: " << errno_text(errno);
    write(*full / "talk.csv", "the old conversation");
    auto written = write_file_replacing((*full / "talk.csv").string(), std::string(std::size_t{256} * 1024, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().reason, WriteFailure::no_space) << written.error().message;
    EXPECT_EQ(written.error().message, "No space left on device");
    EXPECT_EQ(read(*full / "talk.csv"), "the old conversation");
    EXPECT_EQ(names_in(*full), std::vector<std::string>{"talk.csv"});

    auto read_only = tmpfs("read-only", "size=64k");
    if (!read_only) FAIL() << "a second tmpfs could not be mounted";
    fs::path old_file = *read_only / "talk.csv";
    write(old_file, "the old conversation");
    ASSERT_EQ(::mount(nullptr, read_only->c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    written = write_file_replacing(old_file.string(), "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().reason, WriteFailure::no_permission) << written.error().message;
    EXPECT_EQ(read(old_file), "the old conversation");
}

}  // namespace
}  // namespace kestro
