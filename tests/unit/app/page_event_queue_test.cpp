#include "shell/page_event_queue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kestro {
namespace {

using Event = PageEventQueue::Event;

// The batch as the page bridge reads it: [event, payload] per entry, payloads parsed.
std::vector<std::pair<std::string, nlohmann::json>> read_batch(const std::string& batch)
{
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& entry : nlohmann::json::parse(batch)) {
        EXPECT_TRUE(entry[0].is_array());
        out.emplace_back(entry[1].get<std::string>(), nlohmann::json::parse(entry[2].get<std::string>()));
    }
    return out;
}

Event pcm(const std::string& channel, int n)
{
    return {
        "[[1,1]]", "audio_pcm_base64", nlohmann::json{{"channel", channel}, {"data", std::to_string(n)}}.dump(), {}};
}

Event bars(const std::string& channel, int n)
{
    return {"[[2,2]]", "audio_waveform", nlohmann::json{{"channel", channel}, {"samples", {n}}}.dump(), "=" + channel};
}

TEST(PageEventQueue, KeepsEveryEventInOrderAndOnlyTheNewestBarsPerChannel)
{
    PageEventQueue queue;
    for (int n = 0; n < 50; ++n) {
        queue.push(bars("mic", n));
        queue.push(pcm("mic", n));
        queue.push(bars("system", n));
        queue.push(pcm("system", n));
    }
    queue.push({"[[3,3]]", "subtitle_message", R"({"message":{"id":"a","message":"ü\"\u2028"}})", {}});

    auto batch = read_batch(queue.take_batch());
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);

    std::vector<std::string> mic, system;
    std::vector<std::pair<std::string, int>> newest_bars;
    for (const auto& [event, payload] : batch) {
        if (event == "audio_pcm_base64")
            (payload["channel"] == "mic" ? mic : system).push_back(payload["data"]);
        else if (event == "audio_waveform")
            newest_bars.emplace_back(payload["channel"], payload["samples"][0]);
    }
    std::vector<std::string> all;
    for (int n = 0; n < 50; ++n) all.push_back(std::to_string(n));
    EXPECT_EQ(mic, all);
    EXPECT_EQ(system, all);
    // Each channel's bars stand where their newest event was emitted.
    EXPECT_EQ(newest_bars, (std::vector<std::pair<std::string, int>>{{"mic", 49}, {"system", 49}}));
    EXPECT_EQ(batch.size(), 50u * 2 + 2 + 1);
    EXPECT_EQ(batch.back().first, "subtitle_message");
    EXPECT_EQ(batch.back().second["message"]["message"], "ü\"\u2028");
}

TEST(PageEventQueue, AnEmptyQueueGivesAnEmptyBatchAndClearForgetsWhatWaits)
{
    PageEventQueue queue;
    EXPECT_EQ(queue.take_batch(), "[]");
    queue.push(pcm("mic", 1));
    queue.push(bars("mic", 1));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.take_batch(), "[]");
    queue.push(pcm("mic", 2));
    EXPECT_EQ(read_batch(queue.take_batch()).at(0).second["data"], "2");
}

TEST(PageEventQueue, APageThatTakesNothingLosesOnlyTheOldestBeyondTheLimit)
{
    // Events of equal size: two-digit numbers.
    const Event sample = pcm("mic", 10);
    const std::size_t one = sample.targets.size() + sample.event.size() + sample.payload.size();
    PageEventQueue queue(one * 10);
    for (int n = 10; n < 35; ++n) queue.push(pcm("mic", n));
    EXPECT_EQ(queue.size(), 10u);
    EXPECT_LE(queue.bytes(), one * 10);
    EXPECT_EQ(queue.take_dropped(), 15u);
    EXPECT_EQ(queue.take_dropped(), 0u);
    auto batch = read_batch(queue.take_batch());
    EXPECT_EQ(batch.front().second["data"], "25");
    EXPECT_EQ(batch.back().second["data"], "34");

    // A single event larger than the limit still goes out.
    PageEventQueue tiny(4);
    tiny.push(pcm("mic", 7));
    EXPECT_EQ(read_batch(tiny.take_batch()).at(0).second["data"], "7");
}

TEST(PageEventQueue, TextsThatAreNotUtf8DoNotStopTheBatch)
{
    PageEventQueue queue;
    queue.push({"[[1,1]]", "bad", "\"\xff\"", {}});
    queue.push(pcm("mic", 3));
    auto batch = nlohmann::json::parse(queue.take_batch());
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1][1], "audio_pcm_base64");
}

// Drains the queue as the shell does, answers at once and events as batches, into `got`: an
// event's data (or "bars <n>"), and whatever the answers write there themselves.
void drain(PageEventQueue& queue, std::vector<std::string>& got)
{
    while (!queue.empty()) {
        while (PageEventQueue::Answer answer = queue.take_answer()) answer();
        for (const auto& [event, payload] : read_batch(queue.take_batch()))
            got.push_back(event == "audio_waveform" ? "bars " + payload["samples"][0].dump()
                                                    : payload["data"].get<std::string>());
    }
}

TEST(PageEventQueue, AnswersKeepTheirPlaceAmongTheEvents)
{
    PageEventQueue queue;
    std::vector<std::string> got;
    auto answer = [&got](int n) { return [&got, n] { got.push_back("answer " + std::to_string(n)); }; };
    // A lagging page's queue: events and answers interleaved, the bars superseded across an answer.
    queue.push(pcm("mic", 0));
    queue.push(bars("mic", 0));
    queue.push_answer(answer(0));
    queue.push(pcm("mic", 1));
    queue.push(bars("mic", 1));
    queue.push_answer(answer(1));
    queue.push_answer(answer(2));
    queue.push(pcm("mic", 2));

    // No answer goes ahead of the events before it.
    EXPECT_FALSE(queue.take_answer());
    drain(queue, got);
    EXPECT_EQ(got, (std::vector<std::string>{"0", "answer 0", "1", "bars 1", "answer 1", "answer 2", "2"}));
    EXPECT_EQ(queue.bytes(), 0u);
}

TEST(PageEventQueue, TheByteLimitDropsEventsButNeverAnAnswer)
{
    const Event sample = pcm("mic", 10);
    const std::size_t one = sample.targets.size() + sample.event.size() + sample.payload.size();
    PageEventQueue queue(one * 3);
    std::vector<std::string> got;
    queue.push_answer([&got] { got.push_back("first answer"); });
    for (int n = 10; n < 20; ++n) queue.push(pcm("mic", n));
    queue.push_answer([&got] { got.push_back("second answer"); });
    EXPECT_EQ(queue.take_dropped(), 7u);
    drain(queue, got);
    EXPECT_EQ(got, (std::vector<std::string>{"first answer", "17", "18", "19", "second answer"}));

    // Clearing drops what waits without answering: the page it was for has gone.
    queue.push_answer([&got] { got.push_back("for a page that went"); });
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(got.size(), 5u);
}

}  // namespace
}  // namespace kestro
