#pragma once

namespace Norvane {
namespace Quessel {

// The one place where the fork handlers of the whole library are registered, for every lock,
// table and thread that it keeps for the process (its own and its support libraries'). The table
// in ForkHandlers.cpp gives each piece of such state its rule in a child forked without exec,
// whether the rule needs a handler or not, and orders the handlers by lock order: a new piece of
// state gets its row there.
class ForkHandlers {
public:
    // Registers the handlers, once: while the library (or a program that links the consumer's
    // static library) loads. True when they are registered.
    static bool registered();

private:
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();
};

}  // namespace Quessel
}  // namespace Norvane
