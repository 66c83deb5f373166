#pragma once
// Values and objects of each thread's own, kept in pthread keys rather than thread_local
// variables.
//
// In a module loaded at run time, glibc makes a thread's copy of the module's thread_local data
// with malloc at the thread's first use of any of it, and ends the process ("cannot allocate
// memory for thread-local data") when that fails; it also ends it when it cannot register a
// thread_local object's destructor ("failed to register TLS destructor: out of memory"). Both
// happen on a helper thread's first task under an address-space limit. A key's value lives in
// the thread's own descriptor, made with its stack (for the first keys of a process; later ones
// report a failure instead), so code that runs on the engine's threads keeps its per-thread
// state here. Tag tells apart uses of the same type.

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <new>

namespace quillmere::core {

// A pthread key made at first use, once per process (a forked child keeps it); `made` is false
// where the process had no key left.
struct ThreadKey {
    explicit ThreadKey(void (*destructor)(void*))
        : made(pthread_key_create(&key, destructor) == 0) {}
    pthread_key_t key{};
    bool made;
};

// One word of each thread's own, 0 until the thread sets it.
template <typename Tag>
class ThreadWord {
public:
    static std::intptr_t get() {
        const ThreadKey& k = key();
        return k.made ? reinterpret_cast<std::intptr_t>(pthread_getspecific(k.key)) : 0;
    }
    // Whether the word could be stored (a thread's first use of a late key allocates).
    static bool set(std::intptr_t value) {
        const ThreadKey& k = key();
        return k.made && pthread_setspecific(k.key, reinterpret_cast<void*>(value)) == 0;
    }

private:
    static const ThreadKey& key() {
        static const ThreadKey made(nullptr);
        return made;
    }
};

// One object of each thread's own, made (T()) on the thread's first get() and destroyed when the
// thread ends.
template <typename T, typename Tag = T>
class PerThread {
public:
    // The calling thread's object, or null while it has none.
    static T* find() {
        const ThreadKey& k = key();
        return k.made ? static_cast<T*>(pthread_getspecific(k.key)) : nullptr;
    }

    // The calling thread's object, made if it has none; std::bad_alloc when that fails.
    static T& get() {
        if (T* object = find()) return *object;
        const ThreadKey& k = key();
        if (!k.made) throw std::bad_alloc();
        auto made = std::make_unique<T>();
        if (pthread_setspecific(k.key, made.get()) != 0) throw std::bad_alloc();
        return *made.release();
    }

private:
    static const ThreadKey& key() {
        static const ThreadKey made([](void* object) { delete static_cast<T*>(object); });
        return made;
    }
};

}  // namespace quillmere::core
