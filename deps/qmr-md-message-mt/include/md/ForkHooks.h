#pragma once

// What the message library's process-wide state does around fork(2). Not installed, and none of
// these is registered by the library itself: the program that contains it registers the handlers
// of all its libraries in one place, in lock order (the consumer's library: ForkHandlers, which
// also says what each piece of state is in a child). A program made of this library alone
// registers those it needs. `BeforeFork` runs in the thread that forks, just before the fork;
// `AfterForkInParent` and `AfterForkInChild` just after it.
namespace MD {

// The object pools: the trimmer's list of pools, every pool's shared list and the trimmer's own
// lock, held across the fork; the child has no trimmer thread and no list watched.
void poolsBeforeFork() noexcept;
void poolsAfterForkInParent() noexcept;
void poolsAfterForkInChild() noexcept;

// The field map: the lock under which it is made, loaded and replaced, held across the fork.
void fieldMapBeforeFork() noexcept;
void fieldMapAfterForkInParent() noexcept;
void fieldMapAfterForkInChild() noexcept;

// The float normaliser: the lock under which its first use builds it, held across the fork.
void floatNormalizerBeforeFork() noexcept;
void floatNormalizerAfterForkInParent() noexcept;
void floatNormalizerAfterForkInChild() noexcept;

// The preferred encoding that the first cached use reads from its file: that lock, held across
// the fork.
void preferredFormatBeforeFork() noexcept;
void preferredFormatAfterForkInParent() noexcept;
void preferredFormatAfterForkInChild() noexcept;

}  // namespace MD
