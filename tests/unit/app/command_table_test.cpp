#include "app/command_table.h"
#include "app/greet.h"
#include "app/runtime.h"
#include "command_answer.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace kestro {
namespace {

// Collects the one answer of a call.
TEST(CommandTable, GreetAndItsErrors)
{
    Runtime runtime(2);
    CommandTable table(runtime);
    add_greet_command(table);
    struct Case {
        Json args;
        bool ok;
        std::string text;
    };
    for (const auto& c : std::initializer_list<Case>{
             {{{"name", "Ada"}}, true, "\"Hello, Ada! You've just invoked a command!\""},
             {{{"name", ""}}, true, "\"Hello, ! You've just invoked a command!\""},
             {Json::object(), false,
              "invalid args `name` for command `greet`: command greet missing required key name"},
         }) {
        CommandAnswer answer;
        EXPECT_TRUE(table.dispatch(Invoke{"greet", c.args, "main", answer.responder}));
        auto [ok, text] = answer.future.get();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(text, c.text);
    }
}

TEST(CommandTable, NamesAreExact)
{
    Runtime runtime(2);
    CommandTable table(runtime);
    add_greet_command(table);
    for (const char* name : {"GREET", "greet ", "Greet", "export_audio", ""}) {
        CommandAnswer answer;
        EXPECT_FALSE(table.dispatch(Invoke{name, Json::object(), "main", answer.responder})) << name;
        EXPECT_FALSE(answer.responder.answered());
    }
    EXPECT_EQ(command_not_found("GREET"), "Command GREET not found");
}

TEST(CommandTable, AsynchronousAndBlockingCommandsRunOffTheCallingThreadAndAnswerOnce)
{
    for (CommandKind kind : {CommandKind::asynchronous, CommandKind::blocking}) {
        Runtime runtime(4);
        CommandTable table(runtime);
        const auto caller = std::this_thread::get_id();
        table.add({"slow_echo", kind, [caller](Invoke invoke) {
                       if (std::this_thread::get_id() == caller) return invoke.responder.reject("ran on the caller");
                       invoke.responder.resolve(std::get<Json>(invoke.payload)["n"]);
                       invoke.responder.reject("second answer is ignored");
                       invoke.responder.resolve(-1);
                   }});
        constexpr int CALLS = 200;
        std::vector<std::unique_ptr<CommandAnswer>> answers;
        for (int i = 0; i < CALLS; ++i) {
            answers.push_back(std::make_unique<CommandAnswer>());
            ASSERT_TRUE(table.dispatch(Invoke{"slow_echo", Json{{"n", i}}, "main", answers.back()->responder}));
        }
        for (int i = 0; i < CALLS; ++i) EXPECT_EQ(answers[i]->future.get(), std::pair(true, std::to_string(i)));
    }
}

TEST(CommandTable, ABodyThatThrowsStillAnswersItsCall)
{
    for (CommandKind kind : {CommandKind::synchronous, CommandKind::asynchronous, CommandKind::blocking}) {
        Runtime runtime(2);
        CommandTable table(runtime);
        table.add({"reads_badly", kind, [](Invoke invoke) {
                       // What a body might do with arguments it did not check.
                       invoke.responder.resolve(std::get<Json>(invoke.payload).at("n").get<std::string>());
                   }});
        table.add({"throws_after_answering", kind, [](Invoke invoke) {
                       invoke.responder.resolve(1);
                       throw std::runtime_error("too late to matter");
                   }});
        CommandAnswer bad;
        ASSERT_TRUE(table.dispatch(Invoke{"reads_badly", Json{{"n", 5}}, "main", bad.responder}));
        EXPECT_EQ(bad.future.get(),
                  std::pair(false, std::string("Command reads_badly failed: [json.exception.type_error.302] "
                                               "type must be string, but is number")));
        CommandAnswer late;
        ASSERT_TRUE(table.dispatch(Invoke{"throws_after_answering", Json::object(), "main", late.responder}));
        EXPECT_EQ(late.future.get(), std::pair(true, std::string("1")));
    }
}

TEST(BlockingPool, GrowsSoThatLongJobsCannotStarveIt)
{
    BlockingPool pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<int>> long_jobs;
    for (int i = 0; i < 16; ++i)
        long_jobs.push_back(pool.submit([released, i] {
            released.wait();
            return i;
        }));
    // With every thread held, one more job still runs.
    EXPECT_EQ(pool.submit([] { return 42; }).get(), 42);
    release.set_value();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(long_jobs[i].get(), i);
    EXPECT_GE(pool.thread_count(), 17u);
}

}  // namespace
}  // namespace kestro
