#pragma once
// One object for the whole process that a child made by fork() can go on using.
//
// fork() copies only the thread that calls it. Whatever another thread held at that moment -- a
// mutex it had locked, a round of work it was in the middle of -- stays held in the child, where
// no thread will ever release it, so the child would wait for ever on its first use. The object
// is therefore never touched again in a child: the child gets a new one, made from the inherited
// one (to carry over state the child may keep, such as a generator's position) by the
// constructor T(const T* inherited), which must not lock anything the inherited object holds.
// The first object is made by T(nullptr). The inherited object is never destroyed: its mutexes
// may be locked, and its threads are gone; it stays reachable through the new one.

#include <pthread.h>

#include <atomic>

namespace quillmere::core {

template <typename T>
T& per_process() {
    struct Node {
        explicit Node(Node* inherited_node)
            : value(inherited_node != nullptr ? &inherited_node->value : nullptr),
              inherited(inherited_node) {}
        T value;
        Node* inherited;
    };
    static std::atomic<Node*> current{nullptr};
    static const bool ready = [] {
        current = new Node(nullptr);
        pthread_atfork(nullptr, nullptr, [] { current = new Node(current.load()); });
        return true;
    }();
    (void)ready;
    return current.load()->value;
}

}  // namespace quillmere::core
