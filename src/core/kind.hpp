#pragma once
// What a kind of engine object is, told once, in the kind's own files: its type name, its
// settings (named and typed), its tensors or state (named, each shape given by settings or fixed
// extents), and whether it is a container. A Description carries one object's values in that
// order. Pickling, copying, the model file, repr and the read-only properties are all written
// from these, for every kind alike, so a kind with no Kind cannot be saved at all (and a test over
// the module's list of classes says so), and no kind is ever saved as another.
//
// Writing a kind: a static Kind (see layers/relu_layer.cpp for the smallest, and
// layers/dense_layer.cpp for one with tensors; layers/categorical_embedding_layer.cpp for list
// settings and a computed extent), the virtual kind(), settings() and, with state, tensors(); and
// its registration line in the bindings of its family.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "kernels/tensor.hpp"

namespace quillmere::core {

class Layer;
using LayerList = std::vector<std::shared_ptr<Layer>>;

enum class SettingType { Real, Integer, Flag, IntegerList };

// A list of integers (columns, cardinalities), each in 0 .. 2^31 - 1 as an Integer setting.
using IntegerList = std::vector<std::int64_t>;

// A setting's value: a float32 setting as the double it converts to exactly, an integer, a flag,
// a list of integers.
using SettingValue = std::variant<double, std::int64_t, bool, IntegerList>;

struct SettingInfo {
    const char* name;
    SettingType type;
    // Shown by value alone in a repr, as the constructor takes it by position.
    bool positional = false;
    // A keyword setting with this default is left out of a repr while it has that value, so an
    // object made without it reads as it was written.
    std::optional<SettingValue> quiet_default = std::nullopt;
};

// One extent of a tensor's shape: fixed, the value of an integer setting of the kind (which is
// then implied by the tensor: pickling leaves it out and takes it from the tensor's shape), the
// product of two integer settings (blocks stacked one per member of an ensemble), which implies
// neither, or computed from the settings (a sum over a list setting), which implies nothing: its
// settings are given, and `text` says how it is computed ("sum(cardinalities)").
struct Extent {
    using Computed = std::int64_t (*)(const std::vector<SettingValue>& settings);
    Extent(const char* setting_name) : setting(setting_name) {}  // NOLINT: reads as a shape
    Extent(std::int64_t extent) : fixed(extent) {}               // NOLINT
    Extent(const char* setting_name, const char* times_name)
        : setting(setting_name), times(times_name) {}
    Extent(const char* formula, Computed of) : text(formula), computed(of) {}
    const char* setting = nullptr;
    const char* times = nullptr;  // the second factor of a product, or null
    std::int64_t fixed = 0;
    const char* text = nullptr;
    Computed computed = nullptr;
};

struct TensorInfo {
    const char* name;
    Extent rows;
    Extent cols;
};

// One object's values, in the order its Kind lists them.
struct Description {
    std::vector<SettingValue> settings;
    std::vector<Matrix> tensors;
    LayerList children;  // containers only

    // The values by position, as a kind's build reads them (the types are the Kind's).
    float real(std::size_t i) const { return static_cast<float>(std::get<double>(settings.at(i))); }
    std::int64_t integer(std::size_t i) const { return std::get<std::int64_t>(settings.at(i)); }
    bool flag(std::size_t i) const { return std::get<bool>(settings.at(i)); }
    const IntegerList& integers(std::size_t i) const {
        return std::get<IntegerList>(settings.at(i));
    }
};

// The sum of a list setting's entries, and the number of its entries (for computed extents).
inline std::int64_t sum_of(const SettingValue& list) {
    std::int64_t sum = 0;
    for (const std::int64_t entry : std::get<IntegerList>(list)) sum += entry;
    return sum;
}
inline std::int64_t count_of(const SettingValue& list) {
    return static_cast<std::int64_t>(std::get<IntegerList>(list).size());
}

// A Kind's list of entries. Kinds are static objects that every call reads, and they must outlive
// every thread: at interpreter exit PyPy keeps daemon threads running Python code while the
// process destroys its C++ statics, so a Kind must have nothing to destroy. The entries are copied
// once into storage that is never freed (one small array per kind and list).
template <typename T>
class StaticList {
public:
    StaticList() = default;
    StaticList(std::initializer_list<T> entries)  // NOLINT: written as a braced list
        : data_(entries.size() == 0 ? nullptr : copy(entries)), size_(entries.size()) {}
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](std::size_t i) const { return data_[i]; }

private:
    static const T* copy(std::initializer_list<T> entries) {
        T* storage = static_cast<T*>(::operator new(sizeof(T) * entries.size()));
        std::uninitialized_copy(entries.begin(), entries.end(), storage);
        return storage;
    }
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

template <typename Base>
struct Kind {
    const char* name;
    StaticList<SettingInfo> settings;
    StaticList<TensorInfo> tensors;
    // Optimizers: the names of the state arrays each parameter has (Adam: "m", "v").
    StaticList<const char*> slots;
    bool container = false;
    // A new object from a description whose values have the Kind's types and whose tensors have
    // the Kind's shapes; std::invalid_argument for a value the kind does not take.
    std::shared_ptr<Base> (*build)(Description&& description) = nullptr;
};

// The kinds of one family (layers, losses, regularizers, optimizers) by type name. Filled once,
// while the module registers its classes, and only read afterwards.
template <typename Base>
class Registry {
public:
    // Never destroyed, like the Kinds it lists (see StaticList).
    static Registry& instance() {
        static Registry* const registry = new Registry;
        return *registry;
    }
    // std::logic_error for a name registered twice.
    void add(const Kind<Base>& kind) {
        if (!kinds_.emplace(kind.name, &kind).second) {
            throw std::logic_error(std::string("The kind ") + kind.name + " is registered twice.");
        }
    }
    // The kind of that name, or null.
    const Kind<Base>* find(const std::string& name) const {
        const auto found = kinds_.find(name);
        return found == kinds_.end() ? nullptr : found->second;
    }
    const std::map<std::string, const Kind<Base>*>& kinds() const { return kinds_; }

private:
    std::map<std::string, const Kind<Base>*> kinds_;
};

}  // namespace quillmere::core
