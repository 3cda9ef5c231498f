// A process of the PC in which a test runs the service's own functions, one
// call at a time, without the program's entry: its trace provider is
// registered first and unregistered last, as the entry does (or left
// unregistered, for a test that wants the provider absent).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/clock.h"
#include "platform/win32/win32.h"
#include "service/service.h"

class ServiceProcess {
 public:
  explicit ServiceProcess(bool register_trace = true, std::wstring path = L"C:\\Windows\\CvnBtAudioServ.exe")
      : register_trace_(register_trace) {
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    platform::win32::StartOptions options;
    options.token = platform::win32::Token::LocalSystem();
    process_ = platform::win32::start_process(
        path, [this] { return Serve(); }, options);
  }

  // Ends the process (unless it has ended) and drives time until it has.
  ~ServiceProcess() {
    if (process_ && !process_->ended()) Run([this] { quit_ = true; });
    if (process_) platform::run_until([this] { return process_->ended(); }, platform::seconds(30));
    CloseHandle(wake_);
  }

  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  explicit operator bool() const { return process_ != nullptr; }
  platform::win32::Process& process() { return *process_; }

  // Runs fn in the process and drives time until it has returned (false when
  // it did not within the limit).
  bool Run(std::function<void()> fn, int64_t limit = platform::seconds(30)) {
    const int target = done_ + 1;
    {
      std::lock_guard<std::mutex> guard(lock_);
      calls_.push_back(std::move(fn));
    }
    SetEvent(wake_);
    return platform::run_until([&] { return done_ >= target || process_->ended(); }, limit) && done_ >= target;
  }

 private:
  int Serve() {
    if (register_trace_) RegisterTraceProvider();
    while (!quit_) {
      WaitForSingleObject(wake_, INFINITE);
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (calls_.empty()) continue;
        fn = std::move(calls_.front());
        calls_.pop_front();
      }
      fn();
      ++done_;
    }
    if (register_trace_) UnregisterTraceProvider();
    return 0;
  }

  bool register_trace_;
  std::shared_ptr<platform::win32::Process> process_;
  HANDLE wake_ = nullptr;
  std::mutex lock_;
  std::deque<std::function<void()>> calls_;
  std::atomic<int> done_{0};
  std::atomic<bool> quit_{false};
};
