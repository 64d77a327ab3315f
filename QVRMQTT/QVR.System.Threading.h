// Threads and the synchronous hand-over of a call from a worker thread to the
// application thread.
//
// The application thread is the thread that started the program, unless
// TQVRSynchronizer::SetMainThread names another. A worker that calls
// Synchronize queues the call and waits until the application thread has run
// it (in CheckSynchronize); an exception the call raises is raised again in
// the worker. Synchronize called on the application thread runs the call at once.
#pragma once

#include "QVR.System.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TQVRSynchronizer
{
public:
  TQVRSynchronizer() = delete;

  // Makes the calling thread the application thread.
  static void SetMainThread();
  static bool IsMainThread();

  // Runs AMethod on the application thread and waits for it; rethrows its error.
  static void Synchronize(const std::function<void()>& AMethod);

  // Queues AMethod to run on the application thread at its next
  // CheckSynchronize, in order with the hand-overs, and returns at once; also
  // from the application thread itself, where it defers a call to the event
  // loop. An error AMethod raises is dropped: catch what must be reported.
  static void Queue(std::function<void()> AMethod);

  // Application thread: runs every queued call, in the order queued. When none
  // is queued, waits up to ATimeoutMs for one to arrive. Returns whether any ran.
  static bool CheckSynchronize(int ATimeoutMs = 0);

  // Called on the worker's thread whenever a call is queued, so that an event
  // loop can schedule a CheckSynchronize on the application thread. Set it
  // before workers start; pass an empty function to remove it.
  static void SetWakeUpHook(std::function<void()> AHook);
};

// A value that one thread replaces while others use it: the logger of a
// worker or of the connection, the wake-up hook. A use runs with no lock
// held (the value may call application code, which may call back in); it
// counts itself on the value it took. Set returns once every use of the
// value it replaced has ended, so that whatever that value refers to may be
// freed then; on the application thread it serves hand-overs meanwhile,
// since a use may be waiting for one. Set must not be called from inside a
// use of the same object.
template <typename T> class TQVRSharedValue
{
public:
  explicit TQVRSharedValue(T AValue = T()) : FCurrent(std::make_shared<TSlot>(std::move(AValue))) {}
  TQVRSharedValue(const TQVRSharedValue&) = delete;
  TQVRSharedValue& operator=(const TQVRSharedValue&) = delete;

  // Calls AUse with the current value, which stays valid until AUse returns.
  template <typename TUse> void Use(TUse&& AUse) const
  {
    std::shared_ptr<TSlot> Slot;
    {
      std::lock_guard<std::mutex> Guard(FLock);
      Slot = FCurrent;
      // Under the lock: once Set has swapped the slot out, nobody joins it.
      Slot->Users.fetch_add(1, std::memory_order_relaxed);
    }
    struct TRelease
    {
      TSlot& Slot;
      ~TRelease() { Slot.Users.fetch_sub(1, std::memory_order_release); }
    } Release{*Slot};
    AUse(static_cast<const T&>(Slot->Value));
  }

  T Get() const
  {
    std::lock_guard<std::mutex> Guard(FLock);
    return FCurrent->Value;
  }

  void Set(T AValue)
  {
    std::shared_ptr<TSlot> Previous = std::make_shared<TSlot>(std::move(AValue));
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FCurrent.swap(Previous);
    }
    while (Previous->Users.load(std::memory_order_acquire) != 0)
    {
      if (TQVRSynchronizer::IsMainThread())
        TQVRSynchronizer::CheckSynchronize(1);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

private:
  struct TSlot
  {
    explicit TSlot(T AValue) : Value(std::move(AValue)) {}
    const T Value;
    std::atomic<int> Users{0};
  };

  mutable std::mutex FLock;
  std::shared_ptr<TSlot> FCurrent;
};

// A thread object. Start() launches the operating-system thread, which runs
// Execute() until it returns. Start it only once the object is fully built.
class TQVRThread : public TQVRObject
{
public:
  TQVRThread();
  // Terminates and waits for the thread if it still runs.
  ~TQVRThread() override;
  TQVRThread(const TQVRThread&) = delete;
  TQVRThread& operator=(const TQVRThread&) = delete;

  void Start();
  // Sets the terminated flag and calls TerminatedSet so a waiting thread wakes.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // Blocks until Execute has returned. On the application thread it keeps
  // serving hand-overs meanwhile, so a worker caught in one can finish.
  void WaitFor();
  bool Finished() const { return FFinished.load(); }
  // The error that ended Execute, if one did.
  std::exception_ptr FatalException() const;

protected:
  virtual void Execute() = 0;
  // Called by Terminate on the caller's thread; wake the worker here.
  virtual void TerminatedSet() {}
  void Synchronize(const std::function<void()>& AMethod) { TQVRSynchronizer::Synchronize(AMethod); }

private:
  void Run();

  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  mutable std::mutex FStateLock;
  std::condition_variable FFinishedSignal;
  std::exception_ptr FFatalException;
};
