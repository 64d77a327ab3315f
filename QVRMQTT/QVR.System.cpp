/*
 * Gives objects a readable class name, raises the layer's errors and keeps the links between
 * components consistent as they are created and destroyed. A component joins its owner's list in
 * its constructor; its destructor first tells the components linked to it, then deletes the
 * components it owns, then leaves its owner. Links made by FreeNotification are stored on both
 * sides, so whichever component goes first removes itself from the other. The lists hold raw
 * pointers and have no lock of their own, so a change here must take an entry out before the
 * component behind it is gone.
 */
#include "QVR.System.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

EQVRError::EQVRError(const std::string& AMessage) : std::runtime_error(AMessage)
{
}

EQVRAssertionFailure::EQVRAssertionFailure(const std::string& AMessage, const std::string& AUnit, int ALine)
    : EQVRError(AMessage + " (" + AUnit + ", line " + std::to_string(ALine) + ")"), FMessage(AMessage), FUnit(AUnit),
      FLine(ALine)
{
}

EQVRArgumentOutOfRange::EQVRArgumentOutOfRange(const std::string& AMessage) : EQVRError(AMessage)
{
}

void QVRAssert(bool ACondition, const std::string& AMessage, const char* AUnit, std::source_location ALocation)
{
  if (!ACondition)
    throw EQVRAssertionFailure(AMessage, AUnit, static_cast<int>(ALocation.line()));
}

void QVRAssert(bool ACondition, const char* AMessage, const char* AUnit, std::source_location ALocation)
{
  if (!ACondition)
    throw EQVRAssertionFailure(AMessage, AUnit, static_cast<int>(ALocation.line()));
}

std::string TQVRObject::ClassName() const
{
  const char* Mangled = typeid(*this).name();
  int Status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If demangling
  // fails, the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> Demangled(abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status), std::free);
  return Status == 0 && Demangled ? std::string(Demangled.get()) : std::string(Mangled);
}

std::string TQVRObject::ToString() const
{
  return ClassName();
}

void TQVRPersistent::Assign(const TQVRPersistent* ASource)
{
  const std::string SourceName = ASource ? ASource->ClassName() : std::string("nil");
  throw EQVRError("Cannot assign a " + SourceName + " to a " + ClassName());
}

TQVRComponent::TQVRComponent(TQVRComponent* AOwner)
{
  if (AOwner)
    AOwner->InsertComponent(this);
}

TQVRComponent::~TQVRComponent()
{
  FDestroying = true;
  // Tell everyone who refers to us, then let go of what we own.
  NotifyFreeing();
  // Children go in reverse order of insertion. The list is read afresh each round because a
  // child's destructor may delete a sibling, which then leaves the list by itself. Clearing FOwner
  // first keeps the child from calling RemoveComponent on this half-destroyed owner.
  while (!FComponents.empty())
  {
    TQVRComponent* Child = FComponents.back();
    FComponents.pop_back();
    Child->FOwner = nullptr;
    delete Child;
  }
  if (FOwner)
    FOwner->RemoveComponent(this);
}

void TQVRComponent::NotifyFreeing()
{
  // Each entry is removed on both sides before Notification runs, so a handler may change the
  // links freely. A second call finds the list empty, so a derived destructor can call this early
  // and the base destructor again.
  while (!FFreeNotifies.empty())
  {
    TQVRComponent* Other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    Unlink(Other->FFreeNotifies, this);
    Other->Notification(this, opRemove);
  }
}

TQVRComponent* TQVRComponent::Components(int AIndex) const
{
  // The check comes before the cast, since -1 as a size_t would be a huge index. With three
  // components, 0 to 2 pass.
  if (AIndex < 0 || AIndex >= ComponentCount())
    throw EQVRArgumentOutOfRange();
  return FComponents[static_cast<std::size_t>(AIndex)];
}

void TQVRComponent::FreeNotification(TQVRComponent* AComponent)
{
  if (!AComponent || AComponent == this)
    return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  // The reverse link means that AComponent is told as well when this component is destroyed first.
  if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
      AComponent->FFreeNotifies.end())
    AComponent->FFreeNotifies.push_back(this);
}

void TQVRComponent::RemoveFreeNotification(TQVRComponent* AComponent)
{
  if (!AComponent)
    return;
  Unlink(FFreeNotifies, AComponent);
  Unlink(AComponent->FFreeNotifies, this);
}

void TQVRComponent::Notification(TQVRComponent* AComponent, TQVROperation AOperation)
{
  // An owned component that goes away by other means leaves our list.
  if (AOperation == opRemove && !FDestroying)
    Unlink(FComponents, AComponent);
}

void TQVRComponent::InsertComponent(TQVRComponent* AComponent)
{
  AComponent->FOwner = this;
  FComponents.push_back(AComponent);
  AComponent->Notification(AComponent, opInsert);
  // This runs inside AComponent's base constructor, so an override in the owner may keep the
  // pointer but must not use derived parts of it yet.
  Notification(AComponent, opInsert);
}

void TQVRComponent::RemoveComponent(TQVRComponent* AComponent)
{
  Unlink(FComponents, AComponent);
  AComponent->FOwner = nullptr;
  if (!FDestroying)
  {
    Notification(AComponent, opRemove);
    // Iterates over a copy, because a sibling's Notification may change FComponents.
    for (TQVRComponent* Sibling : std::vector<TQVRComponent*>(FComponents))
      Sibling->Notification(AComponent, opRemove);
  }
}

void TQVRComponent::Unlink(std::vector<TQVRComponent*>& AList, TQVRComponent* AComponent)
{
  AList.erase(std::remove(AList.begin(), AList.end(), AComponent), AList.end());
}
