/*
 * Carries settings between Python objects and the engine's typed values, and uses each kind's
 * tables of settings and tensors for the work the kinds share: repr text, shape checks, splitting
 * an optimizer's state and describing the registered kinds to Python. Setting values travel in a
 * vector parallel to the kind's settings table, so index i means the same setting in both. The
 * shape check first fills in settings that the tensors reveal, then asks tensor_shape what each
 * tensor should measure; the Python function tensor_shapes uses that same calculation.
 */
#include "bindings/kinds.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <utility>

namespace py = pybind11;

namespace quillmere::bindings {

// Tries the alternatives one by one and takes bool as what remains. If SettingValue gains another
// alternative, it needs a branch here, or std::get will throw.
py::object setting_to_python(const core::SettingValue& value) {
    if (const auto* real = std::get_if<double>(&value)) return py::float_(*real);
    if (const auto* integer = std::get_if<std::int64_t>(&value)) return py::int_(*integer);
    if (const auto* list = std::get_if<core::IntegerList>(&value)) {
        py::tuple items(list->size());
        for (std::size_t k = 0; k < list->size(); ++k) items[k] = py::int_((*list)[k]);
        return std::move(items);
    }
    return py::bool_(std::get<bool>(value));
}

namespace {

// An int (not a bool) in 0 .. 2^31 - 1; `what` names it in messages.
std::int64_t integer_value(py::handle value, const std::string& what) {
    // Python's bool is a subclass of int, so without the first test True would pass as 1.
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value)) {
        throw py::type_error(what + " must be an int.");
    }
    int overflow = 0;
    // For an int too large for long long, such as 2**70, this call sets overflow and raises
    // nothing, so the range test below answers with ValueError instead of Python's OverflowError.
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || number < 0 || number > std::numeric_limits<std::int32_t>::max()) {
        throw py::value_error(what + " must lie in 0 .. 2147483647.");
    }
    return std::int64_t{number};
}

}  // namespace

// The entry's type picks the rule, and type_name serves only the messages. Each case returns by
// itself except Real, which breaks out to the conversion at the end.
core::SettingValue setting_from_python(py::handle value, const core::SettingInfo& entry,
                                       const char* type_name) {
    const std::string what = std::string("The ") + entry.name + " setting of a " + type_name;
    const bool is_bool = py::isinstance<py::bool_>(value);
    switch (entry.type) {
        case core::SettingType::Flag:
            if (!is_bool) throw py::type_error(what + " must be a bool.");
            return value.cast<bool>();
        case core::SettingType::Integer:
            return integer_value(value, what);
        case core::SettingType::IntegerList: {
            // A list or tuple, never a text or a mapping; NumPy integers are ints to pybind11.
            if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
                throw py::type_error(what + " must be a list of ints.");
            }
            core::IntegerList list;
            const auto items = py::reinterpret_borrow<py::sequence>(value);
            list.reserve(items.size());
            for (const py::handle item : items) {
                // The list's size before the push is the index of the entry being read, so for [3,
                // -1] the message names entry 1.
                list.push_back(
                    integer_value(item, what + "'s entry " + std::to_string(list.size())));
            }
            return list;
        }
        case core::SettingType::Real:
            break;
    }
    // Rounding to float32 and widening again makes the stored double exactly a value a float can
    // hold: 0.1 becomes 0.10000000149011612. It therefore compares equal to the same setting
    // widened from a float.
    return double{static_cast<float>(real_value(value, what.c_str()))};
}

namespace {

// The shortest scientific text [-]d[.ddd]e(+|-)XX that reads back as the same float32. Where the
// C++ library lacks floating-point to_chars (GCC's before 11, which older build systems for
// portable wheels have), the same text comes from the correctly rounded digits at the least
// precision that reads back, written and read in the classic locale.
std::string shortest_scientific(float single) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    // The longest float32 text has a sign, nine digits, a point and a four-character exponent, 15
    // characters in all, so the buffer is large enough and the error code need not be read.
    char text[64];
    const auto end =
        std::to_chars(text, text + sizeof(text), single, std::chars_format::scientific).ptr;
    return std::string(text, end);
#else
    std::string text;
    // Precision counts the digits after the point, so the last round writes nine significant
    // digits, enough to identify any finite float32. For 0.1f the first round already matches,
    // with 1e-01.
    for (int precision = 0; precision <= std::numeric_limits<float>::max_digits10 - 1;
         ++precision) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << std::scientific << std::setprecision(precision) << static_cast<double>(single);
        text = out.str();
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        float back = 0;
        if (in >> back && back == single) break;
    }
    return text;
#endif
}

// The shortest text that reads back as the same float32, in the style of Python's float repr:
// positional from 1e-4 up to 1e16, with an exponent outside that range.
std::string real_text(double value) {
    // Narrowing comes first so that the digits are those of the float32: a stored
    // 0.10000000149011612 prints as 0.1.
    const auto single = static_cast<float>(value);
    if (std::isnan(single)) return "nan";
    if (std::isinf(single)) return single > 0 ? "inf" : "-inf";
    const std::string scientific = shortest_scientific(single);  // [-]d[.ddd]e(+|-)XX
    const auto e = scientific.find('e');
    const int exponent = std::stoi(scientific.substr(e + 1));
    const bool negative = scientific[0] == '-';
    // Sign and point are taken out, leaving bare digits to be placed by the exponent: -1.25e-03
    // gives negative, digits 125 and exponent -3.
    std::string digits;
    for (std::size_t k = negative ? 1 : 0; k < e; ++k) {
        if (scientific[k] != '.') digits += scientific[k];
    }
    std::string result = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        // The exponent is padded to two digits, as Python does: 1.5e-05 keeps its zero, and 1e+16
        // has no point because there is only one digit.
        result += digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "") + "e" +
                  (exponent < 0 ? "-" : "+") + (std::abs(exponent) < 10 ? "0" : "") +
                  std::to_string(std::abs(exponent));
    } else if (exponent < 0) {
        // Exponent -3 needs two zeros after the point, so digits 125 become 0.00125.
        result += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
        // All digits stand before the point. Digits 12 with exponent 3 need 3 + 1 - 2 = 2 zeros,
        // which gives 1200.0; zero itself comes out as 0.0.
        result += digits +
                  std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
        // The point falls inside the digits: 12345 with exponent 2 splits after three digits into
        // 123.45.
        result += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
                  digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return result;
}

std::string setting_text(const core::SettingValue& value) {
    if (const auto* real = std::get_if<double>(&value)) return real_text(*real);
    if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
    if (const auto* list = std::get_if<core::IntegerList>(&value)) {
        std::string text = "[";
        for (std::size_t k = 0; k < list->size(); ++k) {
            text += (k ? ", " : "") + std::to_string((*list)[k]);
        }
        return text + "]";
    }
    return std::get<bool>(value) ? "True" : "False";
}

}  // namespace

// Goes over the settings twice, positional ones first, because a Python call must put them before
// the keywords whatever the table's order. The two vectors must be parallel.
std::string settings_repr(const char* type_name, const core::StaticList<core::SettingInfo>& entries,
                          const std::vector<core::SettingValue>& values) {
    std::string text = std::string(type_name) + "(";
    bool first = true;
    for (const bool positional : {true, false}) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].positional != positional) continue;
            // Variants are equal only when they hold the same alternative and the same value, so a
            // default stored as another type, or as a double not rounded to float32, would still
            // be printed.
            if (entries[i].quiet_default && *entries[i].quiet_default == values[i]) continue;
            text += first ? "" : ", ";
            first = false;
            if (!positional) text += std::string(entries[i].name) + "=";
            text += setting_text(values[i]);
        }
    }
    return text + ")";
}

// Walks nested containers with its own stack instead of recursion, so deep nesting cannot exhaust
// the call stack. Each stack entry holds a container's list and the index of its next child. A
// root that is not a container is written by the first start call, and the loop never runs.
std::string layer_repr(const core::Layer& root) {
    constexpr std::size_t shown = 1000;
    std::string text;
    std::vector<std::pair<const core::LayerList*, std::size_t>> open;
    const auto start = [&](const core::Layer& layer) {
        if (const core::LayerList* inner = layer.contained()) {
            text += std::string(layer.kind().name) + "([";
            open.emplace_back(inner, 0);
        } else {
            text += settings_repr(layer.kind().name, layer.kind().settings, layer.settings());
        }
    };
    start(root);
    std::size_t count = 0;
    while (!open.empty()) {
        auto& [layers, next] = open.back();
        if (next == layers->size()) {
            text += "])";
            open.pop_back();
            continue;
        }
        if (next > 0) text += ", ";
        // The count runs over layers at every depth below the root. The 1001st is replaced by an
        // ellipsis, and each container still open is closed so that the brackets balance.
        if (++count > shown) {
            text += "...";
            for (std::size_t k = 0; k < open.size(); ++k) text += "])";
            break;
        }
        // The index is advanced before start runs, which matters because start may grow the stack
        // and so invalidate the references layers and next.
        start(*(*layers)[next++]);
    }
    return text;
}

// True when a tensor's row or column count is this setting alone, so that its value can be read
// off the shape. A product does not qualify: 12 could be 3 times 4 or 2 times 6.
bool implied(const core::StaticList<core::TensorInfo>& tensors, const char* setting) {
    for (const auto& tensor : tensors) {
        for (const core::Extent* extent : {&tensor.rows, &tensor.cols}) {
            if (extent->setting != nullptr && extent->times == nullptr &&
                std::strcmp(extent->setting, setting) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Fills the settings not marked known from the tensors' shapes, writing them into d, then raises
// ValueError for the first tensor whose shape disagrees. The caller must have sized d.settings and
// known to the settings table and d.tensors to the tensor table, since all are indexed directly.
void check_tensor_shapes(const char* type_name, const core::StaticList<core::SettingInfo>& settings,
                         const core::StaticList<core::TensorInfo>& tensors, core::Description& d,
                         std::vector<bool> known) {
    const auto index_of = [&](const char* name) {
        std::size_t i = 0;
        while (std::strcmp(settings[i].name, name) != 0) ++i;
        return i;
    };
    // Every implied setting first, so that a product of settings or a computed extent can be
    // checked whatever the order of the tensors.
    for (std::size_t t = 0; t < tensors.size(); ++t) {
        const Eigen::Index actual[2] = {d.tensors[t].rows(), d.tensors[t].cols()};
        const core::Extent* extents[2] = {&tensors[t].rows, &tensors[t].cols};
        for (int j = 0; j < 2; ++j) {
            if (extents[j]->setting == nullptr || extents[j]->times != nullptr) continue;
            const std::size_t i = index_of(extents[j]->setting);
            // The first tensor to show an unknown setting decides it. If a 3 x 4 tensor sets its
            // column setting to 4, a later 1 x 5 tensor with the same column setting is refused
            // below.
            if (!known[i]) {
                d.settings[i] = std::int64_t{actual[j]};
                known[i] = true;
            }
        }
    }
    for (std::size_t t = 0; t < tensors.size(); ++t) {
        const core::Matrix& tensor = d.tensors[t];
        const Eigen::Index actual[2] = {tensor.rows(), tensor.cols()};
        const auto needed = tensor_shape(settings, tensors[t], d.settings);
        if (actual[0] != needed.first || actual[1] != needed.second) {
            throw py::value_error(std::string("The ") + tensors[t].name + " of a " + type_name +
                                  " has shape " + core::shape_text(actual[0], actual[1]) +
                                  " where " + core::shape_text(needed.first, needed.second) +
                                  " is needed.");
        }
    }
}

// Splices the schedule into a finished repr, which must end in a closing parenthesis. "SGD(0.01)"
// gains a comma before "schedule=", while "SGD()" does not.
std::string with_schedule(std::string repr, const std::shared_ptr<const core::Schedule>& schedule) {
    if (!schedule) return repr;
    repr.pop_back();  // the closing parenthesis
    if (repr.back() != '(') repr += ", ";
    return repr + "schedule=" +
           settings_repr(schedule->kind().name, schedule->kind().settings, schedule->settings()) +
           ")";
}

// Tells two state layouts apart by length. For a kind with three settings, a tuple of four is
// split into three values and a schedule; a tuple of any other length comes back unchanged with no
// schedule, its length not judged here.
std::pair<py::tuple, std::shared_ptr<const core::Schedule>> split_schedule(
    const py::tuple& state, const core::Kind<core::Optimizer>& kind) {
    if (state.size() != kind.settings.size() + 1) return {state, nullptr};
    const py::handle last = state[state.size() - 1];
    if (!last.is_none() && !py::isinstance<core::Schedule>(last)) {
        throw py::type_error(std::string("A ") + kind.name +
                             " state's schedule must be None or a vantik.Schedule.");
    }
    py::tuple settings(state.size() - 1);
    for (std::size_t i = 0; i + 1 < state.size(); ++i) settings[i] = state[i];
    return {settings, last.is_none() ? nullptr : last.cast<std::shared_ptr<core::Schedule>>()};
}

std::pair<std::int64_t, std::int64_t> tensor_shape(
    const core::StaticList<core::SettingInfo>& settings, const core::TensorInfo& tensor,
    const std::vector<core::SettingValue>& values) {
    // The kind's settings table must list each name its extents use, because the search stops only
    // at a match. The setting must also hold an integer, or std::get throws.
    const auto value_of = [&](const char* name) {
        std::size_t i = 0;
        while (std::strcmp(settings[i].name, name) != 0) ++i;
        return std::get<std::int64_t>(values[i]);
    };
    const auto extent = [&](const core::Extent& e) -> std::int64_t {
        if (e.computed != nullptr) return e.computed(values);
        if (e.setting == nullptr) return e.fixed;
        // Two settings of at most 2147483647 each, the limit integer_value enforces, multiply to
        // less than 2^62, so the product fits in 64 bits.
        return e.times == nullptr ? value_of(e.setting) : value_of(e.setting) * value_of(e.times);
    };
    return {extent(tensor.rows), extent(tensor.cols)};
}

// Both pickle and copy ask an object for its state, so one raising __getstate__ stops them both. A
// concrete class that defines its own is unaffected, since Python finds that one first.
void refuse_abstract(py::handle cls, const char* name, const char* example) {
    const std::string message = std::string("vantik.") + name +
                                " is an abstract base and cannot be pickled or copied; use a "
                                "concrete class such as vantik." +
                                example + ".";
    // A plain handle, not the holder: the instance may be one whose __init__ never ran.
    cls.attr("__getstate__") =
        py::cpp_function([message](py::handle) -> py::object { throw py::type_error(message); },
                         py::is_method(cls), py::name("__getstate__"));
}

namespace {

const char* type_text(core::SettingType type) {
    // There is no default case, so compilers that warn about unhandled enumerators will point here
    // when a type is added.
    switch (type) {
        case core::SettingType::Real:
            return "float";
        case core::SettingType::Integer:
            return "int";
        case core::SettingType::Flag:
            return "bool";
        case core::SettingType::IntegerList:
            return "int list";
    }
    return "";
}

// The form of the result tells Python how the extent is given: a str for a formula or a setting's
// name, a pair for a product, an int for a fixed size. A product also has its setting filled in,
// so times must be tested before setting.
py::object extent_value(const core::Extent& extent) {
    if (extent.computed != nullptr) return py::str(extent.text);
    if (extent.times != nullptr) return py::make_tuple(extent.setting, extent.times);
    if (extent.setting != nullptr) return py::str(extent.setting);
    return py::int_(extent.fixed);
}

// The families share one dict keyed by kind name, so names must differ between families too; a
// repeated name would replace the earlier entry.
template <typename Base>
void list_family(py::dict& kinds, const char* family) {
    for (const auto& [name, kind] : core::Registry<Base>::instance().kinds()) {
        py::list settings, tensors, slots;
        py::dict defaults;
        for (const auto& entry : kind->settings) {
            settings.append(py::make_tuple(entry.name, type_text(entry.type)));
            // A setting without a quiet default gets no key, which is how a reader can tell that
            // it has none.
            if (entry.quiet_default) defaults[entry.name] = setting_to_python(*entry.quiet_default);
        }
        for (const auto& entry : kind->tensors) {
            tensors.append(py::make_tuple(
                entry.name, py::make_tuple(extent_value(entry.rows), extent_value(entry.cols))));
        }
        for (const char* slot : kind->slots) slots.append(slot);
        py::dict entry;
        entry["family"] = family;
        entry["settings"] = settings;
        // The keyword settings' defaults: what a file written before a setting existed means.
        entry["defaults"] = defaults;
        entry["tensors"] = tensors;
        entry["slots"] = slots;
        entry["container"] = kind->container;
        kinds[py::str(name)] = entry;
    }
}

}  // namespace

// Both functions read the registries when they are called, not when they are bound, and kinds
// builds a new dict each time, so a caller may change the result freely.
void bind_kind_list(py::module_& m) {
    m.def("kinds", [] {
        py::dict kinds;
        list_family<core::Layer>(kinds, "layer");
        list_family<core::Loss>(kinds, "loss");
        list_family<core::Regularizer>(kinds, "regularizer");
        list_family<core::Optimizer>(kinds, "optimizer");
        list_family<core::Schedule>(kinds, "schedule");
        return kinds;
    });
    // The shapes of a layer kind's tensors for these settings (all of them, in the kind's order),
    // as the model file needs them before it reads a tensor.
    m.def(
        "tensor_shapes",
        [](const std::string& type, const py::sequence& values) {
            const core::Kind<core::Layer>* kind =
                core::Registry<core::Layer>::instance().find(type);
            if (kind == nullptr) throw py::value_error("unknown layer type " + type + ".");
            // The count is checked before the loop, which indexes values by the kind's settings.
            if (values.size() != kind->settings.size()) {
                throw py::value_error(std::string("A ") + kind->name + " has " +
                                      std::to_string(kind->settings.size()) + " settings.");
            }
            std::vector<core::SettingValue> settings;
            for (std::size_t i = 0; i < kind->settings.size(); ++i) {
                // Conversion applies the usual checks, so a bool or a negative size raises here,
                // before any shape is computed from it.
                settings.push_back(setting_from_python(values[i], kind->settings[i], kind->name));
            }
            py::list shapes;
            for (const auto& tensor : kind->tensors) {
                const auto shape = tensor_shape(kind->settings, tensor, settings);
                shapes.append(py::make_tuple(shape.first, shape.second));
            }
            return shapes;
        },
        py::arg("type"), py::arg("settings"));
}

}  // namespace quillmere::bindings
