// Lists shared between threads. Each list carries its own reentrant lock and is
// reached only through a view that holds that lock: the view is the lock, so it
// cannot outlive it and no thread ever meets a list that is half changed.
#pragma once

#include "QVR.System.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// A list guarded by its own reentrant lock. Derived classes hand out typed views
// (GetLock); while one exists, other threads wait in GetLock.
template <typename T> class TQVRThreadList : public TQVRObject
{
public:
  TQVRThreadList() = default;
  TQVRThreadList(const TQVRThreadList&) = delete;
  TQVRThreadList& operator=(const TQVRThreadList&) = delete;

protected:
  std::recursive_mutex FLock;
  std::deque<T> FList;
};

// What every view offers: the count, an index check, and ReleaseLock. The list
// reference is dropped before the lock is released.
template <typename T> class TQVRListView : public TQVRObject
{
public:
  TQVRListView(TQVRListView&& AOther) noexcept
      : TQVRObject(AOther), FLock(std::move(AOther.FLock)), FList(std::exchange(AOther.FList, nullptr))
  {
  }
  TQVRListView& operator=(TQVRListView&&) = delete;
  ~TQVRListView() override { ReleaseLock(); }

  int Count() const { return static_cast<int>(List().size()); }
  bool IsLocked() const { return FList != nullptr; }
  // Ends the view early; any later use of it raises.
  void ReleaseLock()
  {
    FList = nullptr;
    if (FLock.owns_lock())
      FLock.unlock();
  }

protected:
  TQVRListView(std::recursive_mutex& ALock, std::deque<T>& AList) : FLock(ALock), FList(&AList) {}

  std::deque<T>& List() const
  {
    QVRAssert(FList != nullptr, "List view used after ReleaseLock", "QVR.MQTT.Internal.Collections");
    return *FList;
  }
  std::size_t CheckedIndex(int AIndex) const
  {
    if (AIndex < 0 || AIndex >= Count())
      throw EQVRArgumentOutOfRange("List index out of bounds (" + std::to_string(AIndex) + ")");
    return static_cast<std::size_t>(AIndex);
  }

private:
  // Declared first so that it is released last.
  std::unique_lock<std::recursive_mutex> FLock;
  std::deque<T>* FList;
};

// A view on a list that owns its entries. Items hands out a link only; Remove
// hands the entry itself to the caller.
template <typename T> class TQVROwnedListView : public TQVRListView<std::unique_ptr<T>>
{
  using TBase = TQVRListView<std::unique_ptr<T>>;

public:
  using TBase::TBase;

  T* Items(int AIndex) const { return this->List()[this->CheckedIndex(AIndex)].get(); }
  // Replaces the entry at AIndex; the entry it held is released.
  void SetItems(int AIndex, std::unique_ptr<T> AItem) { this->List()[this->CheckedIndex(AIndex)] = std::move(AItem); }
  // Appends, also an entry already present; returns the new index.
  int Add(std::unique_ptr<T> AItem)
  {
    this->List().push_back(std::move(AItem));
    return this->Count() - 1;
  }
  // Inserts before the entry at AIndex (Count appends).
  void Insert(int AIndex, std::unique_ptr<T> AItem)
  {
    auto& Entries = this->List();
    if (AIndex < 0 || AIndex > this->Count())
      throw EQVRArgumentOutOfRange("List index out of bounds (" + std::to_string(AIndex) + ")");
    Entries.insert(Entries.begin() + AIndex, std::move(AItem));
  }
  // Takes the first entry that is this very object out of the list and hands
  // it to the caller; null when it is not there.
  std::unique_ptr<T> Remove(const T* AItem)
  {
    auto& Entries = this->List();
    for (auto It = Entries.begin(); It != Entries.end(); ++It)
      if (It->get() == AItem)
      {
        std::unique_ptr<T> Result = std::move(*It);
        Entries.erase(It);
        return Result;
      }
    return nullptr;
  }
  // Releases every entry.
  void Clear() { this->List().clear(); }
};

class TQVRMQTTWordThreadList;

// The view of a TQVRMQTTWordThreadList while its lock is held.
class TQVRMQTTWordList : public TQVRListView<std::uint16_t>
{
public:
  std::uint16_t Items(int AIndex) const;
  void SetItems(int AIndex, std::uint16_t AValue);
  // Appends, duplicates included; returns the new index.
  int Add(std::uint16_t AValue);
  void Delete(int AIndex);

private:
  friend class TQVRMQTTWordThreadList;
  using TQVRListView::TQVRListView;
};

// A locked list of unsigned 16-bit values (packet identifiers).
class TQVRMQTTWordThreadList : public TQVRThreadList<std::uint16_t>
{
public:
  // Waits for the lock and returns a view that holds it until it goes out of
  // scope or ReleaseLock is called.
  TQVRMQTTWordList GetLock();
  void ReleaseLock(TQVRMQTTWordList& AView) { AView.ReleaseLock(); }
};
