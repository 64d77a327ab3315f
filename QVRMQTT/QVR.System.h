// The small platform layer the component stands on: error kinds, the root
// object, persistent objects with Assign, and owned components that are told
// when a component they refer to goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

// The general error of the component: a fixed message text.
class EQVRError : public std::runtime_error
{
public:
  explicit EQVRError(const std::string& AMessage);
};

// A failed precondition. Active in every build; it names the unit and line
// where the check stands and always reaches the caller.
class EQVRAssertionFailure : public EQVRError
{
public:
  EQVRAssertionFailure(const std::string& AMessage, const std::string& AUnit, int ALine);

  const std::string& Message() const { return FMessage; }
  const std::string& Unit() const { return FUnit; }
  int Line() const { return FLine; }

private:
  std::string FMessage;
  std::string FUnit;
  int FLine;
};

// An index outside a list's bounds.
class EQVRArgumentOutOfRange : public EQVRError
{
public:
  explicit EQVRArgumentOutOfRange(const std::string& AMessage = "Argument out of range");
};

// Raises EQVRAssertionFailure with the caller's line when ACondition is false.
void QVRAssert(bool ACondition, const std::string& AMessage, const char* AUnit,
               std::source_location ALocation = std::source_location::current());
// The same for a literal message: builds nothing unless the check fails, so it
// costs nothing on hot paths.
void QVRAssert(bool ACondition, const char* AMessage, const char* AUnit,
               std::source_location ALocation = std::source_location::current());

// The root of the component's classes: every object can name its class, which
// the logger prints as the sender of a line.
class TQVRObject
{
public:
  virtual ~TQVRObject() = default;
  // The most derived class's name, e.g. "TQVRMQTTReaderThread".
  std::string ClassName() const;
  virtual std::string ToString() const;
};

using TQVRNotifyEvent = std::function<void(TQVRObject* Sender)>;

// Objects whose settings can be copied from another object of the same kind.
class TQVRPersistent : public TQVRObject
{
public:
  // Copies what it can from ASource; the base class copies nothing and raises.
  virtual void Assign(const TQVRPersistent* ASource);
};

enum TQVROperation : std::uint8_t
{
  opInsert,
  opRemove
};

// A component may have an owner, which destroys it together with itself.
// Components that asked for it (FreeNotification) are told through
// Notification(…, opRemove) when a component is destroyed, so that they can
// drop their references to it.
class TQVRComponent : public TQVRPersistent
{
public:
  explicit TQVRComponent(TQVRComponent* AOwner);
  ~TQVRComponent() override;
  TQVRComponent(const TQVRComponent&) = delete;
  TQVRComponent& operator=(const TQVRComponent&) = delete;

  TQVRComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TQVRComponent* Components(int AIndex) const;

  // Ask to be told (through Notification) when AComponent is destroyed.
  void FreeNotification(TQVRComponent* AComponent);
  void RemoveFreeNotification(TQVRComponent* AComponent);

protected:
  virtual void Notification(TQVRComponent* AComponent, TQVROperation AOperation);
  // Tells those that asked (FreeNotification) that this component goes. The
  // base destructor does it last; a component that others may still be using
  // on other threads calls it first in its own destructor, before any of it
  // is torn down.
  void NotifyFreeing();

private:
  void InsertComponent(TQVRComponent* AComponent);
  void RemoveComponent(TQVRComponent* AComponent);
  static void Unlink(std::vector<TQVRComponent*>& AList, TQVRComponent* AComponent);

  TQVRComponent* FOwner = nullptr;
  std::vector<TQVRComponent*> FComponents;
  std::vector<TQVRComponent*> FFreeNotifies;
  bool FDestroying = false;
};
