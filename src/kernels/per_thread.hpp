#pragma once
// One object per thread, made on the thread's first use and destroyed when the thread ends.
//
// A thread_local object with a destructor registers it at its first use, and glibc ends the
// process ("failed to register TLS destructor: out of memory") when that registration cannot
// allocate, as on a helper thread under an address-space limit. Here the thread keeps a plain
// pointer and a pthread key's destructor deletes the object: setting a key allocates nothing for
// the first keys of a process and reports a failure otherwise, so a thread that cannot make its
// object gets std::bad_alloc and the process goes on. Tag tells apart uses of the same type.

#include <pthread.h>

#include <memory>
#include <new>

namespace quillmere::core {

template <typename T, typename Tag = T>
class PerThread {
public:
    // The calling thread's object, or null while it has none.
    static T* find() { return slot(); }

    // The calling thread's object, made (T()) if it has none; std::bad_alloc when that fails.
    static T& get() {
        T*& object = slot();
        if (object == nullptr) {
            const pthread_key_t owner = key();
            auto made = std::make_unique<T>();
            if (pthread_setspecific(owner, made.get()) != 0) throw std::bad_alloc();
            object = made.release();
        }
        return *object;
    }

private:
    static T*& slot() {
        thread_local T* object = nullptr;
        return object;
    }
    static pthread_key_t key() {
        static const pthread_key_t made = [] {
            pthread_key_t k;
            if (pthread_key_create(&k, [](void* object) { delete static_cast<T*>(object); }) != 0) {
                throw std::bad_alloc();
            }
            return k;
        }();
        return made;
    }
};

}  // namespace quillmere::core
