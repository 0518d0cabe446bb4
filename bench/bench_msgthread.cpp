// Message-thread costs: how many posts one thread absorbs from 1 and 8
// senders, and how long one post takes to reach a handler and come back.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/ManualResetEvent.h"
#include "platform/MsgThread.h"

namespace qmv {
namespace {

constexpr uint32_t kWork = WM_USER + 1;
constexpr uint32_t kPing = WM_USER + 2;
constexpr uint32_t kPong = WM_USER + 3;

// A batch counts only once the receiver has handled all of it, so the rate
// is messages delivered, not merely queued. The sender-side rate (time until
// the last post returned) is reported beside it.
void BM_PostThroughput(benchmark::State& state) {
    const int senders = static_cast<int>(state.range(0));
    constexpr int64_t kBatch = 200'000;
    const int64_t perSender = kBatch / senders;
    const int64_t batch = perSender * senders;

    int64_t handled = 0;  // receiver thread only
    int64_t target = 0;   // written before the batch's first post
    ManualResetEvent batchDone;
    FunctionThread receiver([&](const Msg&) {
        if (++handled == target) {
            batchDone.Set();
        }
    });
    receiver.SetName("bench-recv");
    receiver.Start();

    double postSeconds = 0;
    for (auto _ : state) {
        batchDone.Reset();
        target += batch;
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; ++s) {
            threads.emplace_back([&receiver, s, perSender] {
                for (int64_t i = 0; i < perSender; ++i) {
                    receiver.Post(kWork, static_cast<uintptr_t>(s), static_cast<intptr_t>(i));
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        postSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        batchDone.Wait(kInfinite);
    }
    receiver.QuitAndJoin();
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["posts_per_s_sender_side"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch) / postSeconds);
}
BENCHMARK(BM_PostThroughput)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// One post from an outside thread to a handler that sets an event the poster
// waits on: wake-up, dispatch and wake-up back.
void BM_PostRoundTrip(benchmark::State& state) {
    ManualResetEvent done;
    FunctionThread receiver([&](const Msg&) { done.Set(); });
    receiver.Start();
    for (auto _ : state) {
        done.Reset();
        receiver.Post(kPing);
        done.Wait(kInfinite);
    }
    receiver.QuitAndJoin();
}
BENCHMARK(BM_PostRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Two message threads answering each other, as a worker and a view do:
// one item is one post there and one post back.
void BM_PingPongBetweenThreads(benchmark::State& state) {
    constexpr int64_t kRounds = 10'000;
    ManualResetEvent done;
    FunctionThread* pong = nullptr;
    FunctionThread* ping = nullptr;
    FunctionThread pingThread([&](const Msg& m) {
        if (m.lParam < kRounds) {
            pong->Post(kPing, 0, m.lParam + 1);
        } else {
            done.Set();
        }
    });
    FunctionThread pongThread([&](const Msg& m) { ping->Post(kPong, 0, m.lParam); });
    ping = &pingThread;
    pong = &pongThread;
    pingThread.Start();
    pongThread.Start();
    for (auto _ : state) {
        done.Reset();
        pingThread.Post(kPong, 0, 0);
        done.Wait(kInfinite);
    }
    pingThread.QuitAndJoin();
    pongThread.QuitAndJoin();
    state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_PingPongBetweenThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qmv

BENCHMARK_MAIN();
