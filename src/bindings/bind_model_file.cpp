// Model.save and Model.load: one NumPy .npz file (a zip of .npy arrays, written by numpy.savez)
// holding a JSON description of the architecture and the compile settings, each dense layer's
// weights and bias, and the optimizer's per-parameter state. Nothing in it is pickled, so
// numpy.load(path, allow_pickle=False) opens it and loading never runs code from the file.
//
// Loading reads the zip and each .npy header itself and checks every array's type and shape
// against the description before reading its data, in bounded chunks: a damaged or foreign file
// costs no more memory than its real data, and fails with ValueError.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/state.hpp"
#include "core/losses.hpp"
#include "model/model.hpp"
#include "core/optimizers.hpp"
#include "core/regularizers.hpp"
#include "core/usage.hpp"
#include "layers/activation_layers.hpp"
#include "layers/dense_layer.hpp"
#include "layers/sequential.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

constexpr const char* format_name = "vantik model";
// Written into each description; read_description accepts this integer and no other, so a change
// to the layout needs a new number.
constexpr long long format_version = 1;
constexpr const char* description_key = "description";
// Counted in bytes, not characters: a NumPy Unicode array spends 4 bytes per character, so this
// admits 16777216 characters.
constexpr std::size_t max_description_bytes = std::size_t{1} << 26;
constexpr std::size_t read_chunk_bytes = std::size_t{1} << 20;
// Bounds the expanded tree rather than the entry list. If each Sequential holds the entry before
// it twice, the sizes run 1, 3, 7, 15, ..., so twenty entries already reach 1048575 and are
// refused.
constexpr unsigned long long max_expanded_layers = 1000000;

// Both save and load build array names here, so the two sides cannot drift apart. Entry 2 gives
// "layers.2.weights" and "layers.2.bias"; savez then adds the ".npy" suffix that open_array looks
// for.
std::string layer_array(std::size_t id, const char* part) {
    return "layers." + std::to_string(id) + "." + part;
}

// The parameter number counts across the whole model, not within a layer, as in "optimizer.v.1".
std::string slot_array(const std::string& slot, std::size_t parameter) {
    return "optimizer." + slot + "." + std::to_string(parameter);
}

// The names of an optimizer's per-parameter arrays, in its slot order.
std::vector<std::string> slot_names(const core::Optimizer& optimizer) {
    // The order is part of the layout: file_arrays splits the flat slot list by position in this
    // list, and optimizer_state rebuilds it by looping over the same list.
    if (dynamic_cast<const core::Adam*>(&optimizer) != nullptr) return {"m", "v"};
    return {};
}

// A plain str or bytes has no __fspath__, so both are tested apart from pathlib-like objects.
// Callers ask this before they look for read or write.
bool is_path(py::handle file) {
    return py::isinstance<py::str>(file) || py::isinstance<py::bytes>(file) ||
           py::hasattr(file, "__fspath__");
}

// Closes a Python file-like object at scope exit; errors while closing are dropped.
class Closer {
public:
    // A null or None object is allowed and makes the destructor do nothing; load relies on this
    // when the caller passed an open file.
    explicit Closer(py::object file) : file_(std::move(file)) {}
    // Destructors are noexcept by default, so a Python error escaping from close would end the
    // process. It may also run while another exception is unwinding, which must stay the one the
    // caller sees.
    ~Closer() {
        if (!file_ || file_.is_none()) return;
        try {
            file_.attr("close")();
        } catch (py::error_already_set&) {
        }
    }
    // A copy would close the same file a second time, and earlier than the owner expects.
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;

private:
    py::object file_;
};

// ---------------------------------------------------------------------------------------------
// Saving

// Everything a file holds, copied in C++ under the usage lock, so that no fit can start or end
// half-way through; the Python objects are built after the lock is released (running Python code
// while holding it could wait for the interpreter lock held by a thread that waits for it).
struct Snapshot {
    // One entry per distinct layer object. The fields that do not apply to a type keep their
    // defaults, and file_arrays picks the ones to write from the type text. That text points at
    // string literals, so nothing owns or frees it.
    struct LayerEntry {
        const char* type;
        Eigen::Index input_size = 0;
        Eigen::Index output_size = 0;
        float alpha = 0.0f;
        std::vector<std::size_t> children;
        core::Matrix weights;
        core::Matrix bias;
    };

    explicit Snapshot(const core::Model& model) {
        // Held until the constructor returns, so the layers, the settings and the optimizer state
        // are collected in one locked stretch.
        std::lock_guard<std::recursive_mutex> lock(core::usage_mutex());
        // The ids in top keep the model's own order and may repeat, since add returns the same id
        // for a layer that was added twice.
        for (const auto& layer : model.layers()) top.push_back(add(*layer));
        compiled = model.compiled();
        // An uncompiled model leaves the optimizer and loss pointers null, so file_arrays must
        // test compiled before it dereferences them.
        if (!compiled) return;
        optimizer = model.optimizer();
        loss_type = dynamic_cast<const core::MSELoss*>(model.loss_fn().get()) != nullptr
                        ? "MSELoss"
                        : "SoftmaxCrossEntropyLoss";
        if (const auto* l2 = dynamic_cast<const core::L2Regularizer*>(model.regularizer().get())) {
            regularizer_l2 = l2->l2();
        }
        state = model.optimizer_state();
    }

    // Gives the layer's id, storing it first if it is new. Children are stored before their
    // container: a Sequential that holds one dense layer twice yields entry 0 for the dense layer
    // and entry 1 with children [0, 0]. The reader depends on this order, because it resolves a
    // child only among entries already built.
    std::size_t add(const core::Layer& layer) {
        // Identity is the object's address, not its values, so a shared layer is written once and
        // is shared again after loading, while two equal but separate layers stay separate.
        if (const auto found = ids.find(&layer); found != ids.end()) return found->second;
        // The entry stays a local until it is complete. The recursion below appends to the layers
        // vector, which may reallocate and would invalidate a reference into it.
        LayerEntry entry{"ReLULayer"};
        if (const auto* container = dynamic_cast<const layers::Sequential*>(&layer)) {
            entry.type = "Sequential";
            for (const auto& child : container->children()) entry.children.push_back(add(*child));
        } else if (const auto* dense = dynamic_cast<const layers::DenseLayer*>(&layer)) {
            entry.type = "DenseLayer";
            entry.input_size = dense->input_size();
            entry.output_size = dense->output_size();
            // The pair is (weights, bias), the same order in which the reader hands them to the
            // DenseLayer constructor.
            std::tie(entry.weights, entry.bias) = dense->saved_values();
        } else if (const auto* leaky = dynamic_cast<const layers::LeakyReLULayer*>(&layer)) {
            entry.type = "LeakyReLULayer";
            entry.alpha = leaky->alpha();
        } else if (dynamic_cast<const layers::ReLULayer*>(&layer) == nullptr) {
            throw std::invalid_argument("Model.save() cannot save a layer of an unknown type.");
        }
        // The id is taken only now, after the children have been appended, so it equals the
        // position the next line fills.
        ids.emplace(&layer, layers.size());
        layers.push_back(std::move(entry));
        return layers.size() - 1;
    }

    std::map<const core::Layer*, std::size_t> ids;
    std::vector<LayerEntry> layers;
    std::vector<std::size_t> top;
    bool compiled = false;
    std::shared_ptr<core::Optimizer> optimizer;
    const char* loss_type = nullptr;
    std::optional<float> regularizer_l2;
    // Empty when the model reports no optimizer state; the description then holds null and no slot
    // arrays are written.
    std::optional<core::OptimizerState> state;
};

// The arrays of a file, by name, the description among them.
py::dict file_arrays(const Snapshot& snapshot) {
    py::dict arrays;
    py::list layers;
    for (std::size_t id = 0; id < snapshot.layers.size(); ++id) {
        const Snapshot::LayerEntry& layer = snapshot.layers[id];
        py::dict entry;
        entry["type"] = layer.type;
        // The type is a const char*, so it is wrapped in a std::string to compare the text; a bare
        // == would compare addresses.
        if (std::string(layer.type) == "DenseLayer") {
            entry["input_size"] = layer.input_size;
            entry["output_size"] = layer.output_size;
            arrays[py::str(layer_array(id, "weights"))] = to_array(layer.weights);
            arrays[py::str(layer_array(id, "bias"))] = to_array(layer.bias);
        } else if (std::string(layer.type) == "LeakyReLULayer") {
            // Widening float to double is exact and JSON writes enough digits to restore the
            // double: 0.01f is stored as 0.009999999776482582, not as 0.01.
            entry["alpha"] = static_cast<double>(layer.alpha);
        } else if (std::string(layer.type) == "Sequential") {
            entry["children"] = py::cast(layer.children);
        }
        layers.append(entry);
    }
    py::dict description;
    description["format"] = format_name;
    description["version"] = format_version;
    description["layers"] = layers;
    description["model"] = py::cast(snapshot.top);
    // The four compile keys are present even when the model is not compiled, because the reader
    // treats a missing key as damage and only null as "not set".
    description["optimizer"] = py::none();
    description["loss"] = py::none();
    description["regularizer"] = py::none();
    description["optimizer_state"] = py::none();
    if (snapshot.compiled) {
        const core::Optimizer& optimizer = *snapshot.optimizer;
        py::dict settings;
        settings["type"] = dynamic_cast<const core::Adam*>(&optimizer) != nullptr ? "Adam" : "SGD";
        settings["learning_rate"] = static_cast<double>(optimizer.learning_rate());
        description["optimizer"] = settings;
        py::dict loss;
        loss["type"] = snapshot.loss_type;
        description["loss"] = loss;
        if (snapshot.regularizer_l2) {
            py::dict regularizer;
            regularizer["type"] = "L2Regularizer";
            regularizer["l2"] = static_cast<double>(*snapshot.regularizer_l2);
            description["regularizer"] = regularizer;
        }
        if (snapshot.state) {
            py::dict summary;
            summary["step_count"] = snapshot.state->step_count;
            description["optimizer_state"] = summary;
            const std::vector<std::string> names = slot_names(optimizer);
            const auto& slots = snapshot.state->slots;
            for (std::size_t k = 0; k < slots.size(); ++k) {
                // The slots lie parameter by parameter. With the names m and v, slot 3 has name
                // index 3 % 2 = 1 and parameter 3 / 2 = 1, so it becomes "optimizer.v.1".
                arrays[py::str(slot_array(names[k % names.size()], k / names.size()))] =
                    to_array(slots[k]);
            }
        }
    }
    // The JSON text becomes a zero-dimensional Unicode array, which savez can store without
    // pickling; read_description checks for exactly that form.
    py::object text = py::module_::import("json").attr("dumps")(description);
    arrays[description_key] = py::module_::import("numpy").attr("array")(text);
    return arrays;
}

// Everything is collected first, so a refused save writes nothing.
void save(const core::Model& model, py::handle file) {
    // The snapshot is a temporary whose constructor has already released the usage lock when
    // file_arrays starts to run Python code.
    const py::dict arrays = file_arrays(Snapshot(model));
    py::object savez = py::module_::import("numpy").attr("savez");
    if (is_path(file)) {
        py::object path = py::module_::import("os").attr("fspath")(file);
        // The file is opened here because savez appends ".npz" to a path that lacks it; given a
        // file object, it writes under the exact name the caller chose. Opening with "wb" empties
        // an existing file, so it comes after the arrays are collected.
        py::object out = py::module_::import("builtins").attr("open")(path, "wb");
        Closer closer(out);
        savez(out, **arrays);
    } else if (py::hasattr(file, "write")) {
        // The caller's file object is left open, with its position wherever savez ends.
        savez(file, **arrays);
    } else {
        throw py::type_error("Model.save() needs a path or a binary file object.");
    }
}

// ---------------------------------------------------------------------------------------------
// Loading

[[noreturn]] void bad_file(const std::string& message) {
    // Throws a C++ exception that pybind11 turns into ValueError. It is not an error_already_set,
    // so the handler in load does not catch it and the message is not wrapped twice.
    throw py::value_error("Not a usable vantik model file: " + message);
}

py::dict as_dict(py::handle value, const std::string& what) {
    if (!py::isinstance<py::dict>(value)) bad_file(what + " is not a JSON object.");
    return py::reinterpret_borrow<py::dict>(value);
}

// A key whose value is null counts as present and comes back as None; what that means is left to
// the caller.
py::object field(const py::dict& object, const char* key, const std::string& what) {
    if (!object.contains(key)) bad_file(what + " has no \"" + key + "\".");
    return object[key];
}

// Both ends of the range are allowed. Low must be above the smallest long long, because low - 1
// marks a value of the wrong type.
long long int_field(const py::dict& object, const char* key, long long low, long long high,
                    const std::string& what) {
    const py::object value = field(object, key, what);
    int overflow = 0;
    // Python's bool is a subclass of int, so true would otherwise pass as 1. An integer too big
    // for long long sets overflow without raising a Python error, and is then refused like one out
    // of range.
    const long long number = py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)
                                 ? PyLong_AsLongLongAndOverflow(value.ptr(), &overflow)
                                 : low - 1;
    if (overflow != 0 || number < low || number > high) {
        bad_file(what + "'s \"" + key + "\" must be an integer in " + std::to_string(low) + " .. " +
                 std::to_string(high) + ".");
    }
    return number;
}

float number_field(const py::dict& object, const char* key, const std::string& what) {
    const py::object value = field(object, key, what);
    // An integer is accepted beside a float, since JSON may hold a whole number such as 1; a bool
    // is ruled out first because it would pass the int test.
    if (py::isinstance<py::bool_>(value) ||
        !(py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value))) {
        bad_file(what + "'s \"" + key + "\" must be a number.");
    }
    return float_setting(value, key);
}

std::string type_field(const py::dict& object, const std::string& what) {
    const py::object value = field(object, "type", what);
    if (!py::isinstance<py::str>(value)) bad_file(what + "'s \"type\" must be a string.");
    return value.cast<std::string>();
}

py::list list_field(const py::dict& object, const char* key, const std::string& what) {
    const py::object value = field(object, key, what);
    if (!py::isinstance<py::list>(value)) bad_file(what + "'s \"" + key + "\" must be a list.");
    return py::reinterpret_borrow<py::list>(value);
}

// The index in 0 .. count - 1 that value names.
std::size_t index_item(py::handle value, std::size_t count, const std::string& what) {
    int overflow = 0;
    // The value -1 stands for a wrong type and falls to the index < 0 test, which also has to come
    // before the cast to unsigned.
    const long long index = py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)
                                ? PyLong_AsLongLongAndOverflow(value.ptr(), &overflow)
                                : -1;
    if (overflow != 0 || index < 0 || static_cast<unsigned long long>(index) >= count) {
        bad_file(what + " must name one of the " + std::to_string(count) + " layers before it.");
    }
    return static_cast<std::size_t>(index);
}

class Reader {
public:
    // Opening the zip reads its directory only; array data is read later, member by member. The
    // closer is already built when the names are listed, so a failure there still closes the zip.
    explicit Reader(py::handle source)
        : numpy_(py::module_::import("numpy")),
          format_(py::module_::import("numpy.lib.format")),
          zip_(py::module_::import("zipfile").attr("ZipFile")(source)),
          closer_(zip_) {
        for (const py::handle name : zip_.attr("namelist")()) {
            members_.push_back(name.cast<std::string>());
        }
    }

    // Builds the layers first, then the model, then the compile settings, because optimizer_state
    // takes the expected array shapes from the parameters of the finished layers. Nothing reaches
    // the caller until every step has succeeded.
    std::shared_ptr<core::Model> model() {
        const py::dict description = read_description();
        const py::list entries = list_field(description, "layers", "The description");
        std::vector<std::shared_ptr<core::Layer>> built;
        for (const py::handle entry : entries) {
            // The new layer's id is the size of built before the push. Since layer also pushes one
            // count to expanded_, the two vectors stay in step, index by index.
            built.push_back(layer(as_dict(entry, "A layer entry"), built));
        }
        auto model = std::make_shared<core::Model>();
        unsigned long long expanded = 0;
        for (const py::handle item : list_field(description, "model", "The description")) {
            const std::size_t index = index_item(item, built.size(), "A model layer");
            model->add(built[index]);
            // Each count is at most the limit and the sum is tested after every addition, so it
            // cannot overflow.
            expanded += expanded_[index];
            if (expanded > max_expanded_layers) bad_file("the layers nest too many times.");
        }

        const py::object optimizer_entry = field(description, "optimizer", "The description");
        const py::object loss_entry = field(description, "loss", "The description");
        const py::object regularizer_entry = field(description, "regularizer", "The description");
        const py::object state_entry = field(description, "optimizer_state", "The description");
        if (optimizer_entry.is_none() || loss_entry.is_none()) {
            // Reaching this test means that the optimizer or the loss is null. A file with only
            // one of them is refused here, as is a regularizer or a state without both.
            if (!optimizer_entry.is_none() || !loss_entry.is_none() ||
                !regularizer_entry.is_none() || !state_entry.is_none()) {
                bad_file("a model that is not compiled cannot have compile settings.");
            }
            return model;
        }
        const auto optimizer = make_optimizer(as_dict(optimizer_entry, "The optimizer"));
        const auto loss = make_loss(as_dict(loss_entry, "The loss"));
        std::shared_ptr<core::Regularizer> regularizer;
        if (!regularizer_entry.is_none()) {
            const py::dict settings = as_dict(regularizer_entry, "The regularizer");
            if (type_field(settings, "The regularizer") != "L2Regularizer") {
                bad_file("unknown regularizer type.");
            }
            regularizer = std::make_shared<core::L2Regularizer>(
                number_field(settings, "l2", "The regularizer"));
        }
        std::optional<core::OptimizerState> state;
        if (!state_entry.is_none()) {
            state = optimizer_state(as_dict(state_entry, "The optimizer state"), *optimizer,
                                    model->layers());
        }
        // The model makes its own checks in restore; a refusal there is reported as a fault of the
        // file, like the reader's own checks.
        try {
            model->restore(optimizer, loss, regularizer, std::move(state));
        } catch (const std::invalid_argument& error) {
            bad_file(error.what());
        }
        return model;
    }

private:
    // Lets a missing array be reported by name before ZipFile.open would raise a KeyError.
    bool has_member(const std::string& name) const {
        return std::find(members_.begin(), members_.end(), name) != members_.end();
    }

    // The .npy header of a member: (shape, fortran order, dtype), with the member left open at
    // the first data byte.
    py::tuple open_array(const std::string& key, py::object& file) {
        const std::string member = key + ".npy";
        if (!has_member(member)) bad_file("the array \"" + key + "\" is missing.");
        file = zip_.attr("open")(member);
        // Reading the magic moves the stream past it to the header, so the matching header reader
        // must follow directly on the same open member.
        const py::tuple version = format_.attr("read_magic")(file);
        const py::tuple v1 = py::make_tuple(1, 0);
        const py::tuple v2 = py::make_tuple(2, 0);
        if (version.equal(v1)) return format_.attr("read_array_header_1_0")(file);
        if (version.equal(v2)) return format_.attr("read_array_header_2_0")(file);
        bad_file("the array \"" + key + "\" has an .npy version this reader does not know.");
    }

    // Exactly `size` bytes from the open member, read in bounded chunks.
    static std::string read_bytes(const py::object& file, std::size_t size, const std::string& key) {
        std::string data;
        while (data.size() < size) {
            const std::size_t want = std::min(read_chunk_bytes, size - data.size());
            const py::bytes chunk = file.attr("read")(want);
            const std::string piece = chunk;
            if (piece.empty()) bad_file("the array \"" + key + "\" is cut short.");
            data += piece;
        }
        return data;
    }

    py::dict read_description() {
        py::object file;
        const py::tuple header = open_array(description_key, file);
        Closer closer(file);
        const py::object dtype = header[2];
        // An empty shape tuple means a zero-dimensional array, and kind "U" means Unicode text.
        // Testing both before any data is read keeps other dtypes away from frombuffer.
        if (py::tuple(header[0]).size() != 0 || dtype.attr("kind").cast<std::string>() != "U") {
            bad_file("the description is not a text.");
        }
        const auto size = dtype.attr("itemsize").cast<std::size_t>();
        if (size > max_description_bytes) bad_file("the description is too long.");
        const std::string data = read_bytes(file, size, description_key);
        // The dtype from the header is passed on, so text of either byte order is decoded
        // correctly; the single element is then taken out as a string.
        const py::object text = numpy_.attr("frombuffer")(py::bytes(data), dtype)[py::int_(0)];
        const py::object parsed = py::module_::import("json").attr("loads")(py::str(text));
        const py::dict description = as_dict(parsed, "The description");
        const py::object name = field(description, "format", "The description");
        if (!py::isinstance<py::str>(name) || name.cast<std::string>() != format_name) {
            bad_file("its description is not of a vantik model.");
        }
        const py::object version = field(description, "version", "The description");
        // True equals 1 in Python, and so does 1.0, so the type is tested as well as the value.
        if (!py::isinstance<py::int_>(version) || py::isinstance<py::bool_>(version) ||
            !version.equal(py::int_(format_version))) {
            throw py::value_error("Unknown vantik model file version " +
                                  py::repr(version).cast<std::string>() +
                                  "; this vantik reads version " + std::to_string(format_version) +
                                  ".");
        }
        return description;
    }

    // A float32 array that must have exactly this shape.
    core::Matrix matrix(const std::string& key, Eigen::Index rows, Eigen::Index cols) {
        py::object file;
        const py::tuple header = open_array(key, file);
        Closer closer(file);
        const std::string dtype = py::str(header[2].attr("str"));
        // The dtype's str form always names the byte order, so these two texts cover float32 in
        // both orders.
        if (dtype != "<f4" && dtype != ">f4") {
            bad_file("the array \"" + key + "\" holds " + dtype + ", not float32.");
        }
        const py::tuple shape = header[0];
        if (!shape.equal(py::make_tuple(rows, cols))) {
            bad_file("the array \"" + key + "\" has shape " + py::repr(shape).cast<std::string>() +
                     " where its layer needs (" + std::to_string(rows) + ", " +
                     std::to_string(cols) + ").");
        }
        // With both sides at most 2147483647, even the byte count, four times the product, stays
        // just below 2^64, so a 64-bit size_t cannot wrap here.
        const auto count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        // The data is read before the result is allocated, so a false shape fails as cut short
        // instead of reserving memory for it.
        std::string data = read_bytes(file, count * sizeof(float), key);
        // True when the file's order differs from the machine's: for ">f4" on a little-endian
        // machine, false != true, so the four bytes of each float are reversed in place.
        if ((dtype == "<f4") != (py::module_::import("sys").attr("byteorder").cast<std::string>() ==
                                 "little")) {
            for (std::size_t k = 0; k < count; ++k) std::reverse(&data[4 * k], &data[4 * k + 4]);
        }
        core::Matrix result(rows, cols);
        if (count == 0) return result;  // no storage to copy into (a null data pointer)
        // Fortran order means that the columns lie one after another. The bytes go into a
        // column-major matrix first, and Eigen's assignment rearranges them; the plain copy in the
        // other branch relies on core::Matrix being row-major.
        if (header[1].cast<bool>()) {
            using ColumnMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
            ColumnMajor columns(rows, cols);
            std::memcpy(columns.data(), data.data(), count * sizeof(float));
            result = columns;
        } else {
            std::memcpy(result.data(), data.data(), count * sizeof(float));
        }
        return result;
    }

    std::shared_ptr<core::Layer> layer(const py::dict& entry,
                                       const std::vector<std::shared_ptr<core::Layer>>& built) {
        // Entries are numbered by position, the same number save used in the array names.
        const std::size_t id = built.size();
        const std::string what = "Layer " + std::to_string(id);
        const std::string type = type_field(entry, what);
        // A leaf counts as one layer. A Sequential pushes its own count further down, once its
        // children are summed, so each entry adds exactly one element.
        if (type != "Sequential") expanded_.push_back(1);
        if (type == "DenseLayer") {
            // Zero is a permitted size; matrix then returns an empty result of that shape. The
            // upper bound also keeps the byte count in matrix from overflowing.
            const long long inputs = int_field(entry, "input_size", 0, INT32_MAX, what);
            const long long outputs = int_field(entry, "output_size", 0, INT32_MAX, what);
            core::Matrix weights = matrix(layer_array(id, "weights"), inputs, outputs);
            core::Matrix bias = matrix(layer_array(id, "bias"), 1, outputs);
            return std::make_shared<layers::DenseLayer>(weights, bias);
        }
        if (type == "ReLULayer") return std::make_shared<layers::ReLULayer>();
        if (type == "LeakyReLULayer") {
            return std::make_shared<layers::LeakyReLULayer>(number_field(entry, "alpha", what));
        }
        if (type == "Sequential") {
            auto container = std::make_shared<layers::Sequential>();
            unsigned long long expanded = 1;
            for (const py::handle child : list_field(entry, "children", what)) {
                // Only ids below this entry's own are accepted, so a container cannot hold itself
                // or a later entry, and the layers cannot form a cycle.
                const std::size_t index = index_item(child, id, what + "'s child");
                container->add(built[index]);
                // Starts from 1 for the container itself. If entry 0 is a leaf and entry 1 has
                // children [0, 0], entry 1 counts 3; an entry 2 with children [1, 1] counts 7.
                expanded += expanded_[index];
                // A layer may be held many times, so a few entries can describe a huge tree.
                if (expanded > max_expanded_layers) bad_file("the layers nest too many times.");
            }
            expanded_.push_back(expanded);
            return container;
        }
        bad_file(what + " has an unknown type.");
    }

    static std::shared_ptr<core::Optimizer> make_optimizer(const py::dict& settings) {
        const std::string type = type_field(settings, "The optimizer");
        const float learning_rate = number_field(settings, "learning_rate", "The optimizer");
        if (type == "SGD") return std::make_shared<core::SGD>(learning_rate);
        if (type == "Adam") return std::make_shared<core::Adam>(learning_rate);
        bad_file("unknown optimizer type.");
    }

    static std::shared_ptr<core::Loss> make_loss(const py::dict& settings) {
        const std::string type = type_field(settings, "The loss");
        if (type == "MSELoss") return std::make_shared<core::MSELoss>();
        if (type == "SoftmaxCrossEntropyLoss") return std::make_shared<core::SoftmaxCrossEntropyLoss>();
        bad_file("unknown loss type.");
    }

    // The slots of every parameter of the layers, in the order the model registers them.
    core::OptimizerState optimizer_state(const py::dict& summary, const core::Optimizer& optimizer,
                                         const std::vector<std::shared_ptr<core::Layer>>& layers) {
        core::OptimizerState state;
        state.step_count = int_field(summary, "step_count", 0, core::Optimizer::max_step_count,
                                     "The optimizer state");
        // A temporary container around the model's layers, used only to get one flat parameter
        // list; it shares the layers and does not copy them.
        layers::Sequential all;
        for (const auto& layer : layers) all.add(layer);
        const std::vector<std::string> names = slot_names(optimizer);
        const std::vector<core::Tensor*> parameters = all.parameters();
        for (std::size_t p = 0; p < parameters.size(); ++p) {
            // The names form the inner loop, which gives m0, v0, m1, v1, ... and so undoes the
            // split made in file_arrays. Each slot must have the shape of its parameter.
            for (const std::string& name : names) {
                state.slots.push_back(matrix(slot_array(name, p), parameters[p]->value.rows(),
                                             parameters[p]->value.cols()));
            }
        }
        return state;
    }

    py::object numpy_;
    py::object format_;
    py::object zip_;
    // Must stay declared after zip_, because members are initialised in declaration order and this
    // one copies the zip handle.
    Closer closer_;
    std::vector<std::string> members_;
    std::vector<unsigned long long> expanded_;  // per entry: layers in its tree, repeats counted
};

// Takes a path or an object with read, and closes only what it opened itself.
std::shared_ptr<core::Model> load(py::handle file) {
    py::object source = py::reinterpret_borrow<py::object>(file);
    py::object opened;
    if (is_path(file)) {
        // A missing or unreadable file is an OSError, as for open().
        opened = py::module_::import("builtins")
                     .attr("open")(py::module_::import("os").attr("fspath")(file), "rb");
        source = opened;
    } else if (!py::hasattr(file, "read")) {
        throw py::type_error("Model.load() needs a path or a binary file object.");
    }
    // ZipFile does not close a file object it was given, so this closes the one opened above. The
    // reader lives in the inner scope and is destroyed first, so the zip is closed before the file
    // under it. For a caller's file, opened is null and nothing is closed.
    Closer closer(opened);
    try {
        Reader reader(source);
        return reader.model();
    } catch (py::error_already_set& error) {
        // Whatever the zip, .npy and JSON readers raise about the contents is one kind of error
        // to the caller; running out of memory and interrupts stay what they are.
        if (!error.matches(PyExc_Exception) || error.matches(PyExc_MemoryError)) throw;
        // Gives the error's class and text, for example "BadZipFile: File is not a zip file".
        const std::string cause = py::str(py::type::handle_of(error.value()).attr("__name__"))
                                      .cast<std::string>() +
                                  ": " + py::str(error.value()).cast<std::string>();
        // Sets the ValueError as Python's current error with the first one as its cause; the throw
        // on the next line then picks that pending error up and carries it through C++.
        py::raise_from(error, PyExc_ValueError, ("Not a usable vantik model file (" + cause + ").").c_str());
        throw py::error_already_set();
    }
}

}  // namespace

void bind_model_file(py::module_& m) {
    // Model must already be registered on the module, since the class is looked up by name and
    // reopened to add methods.
    py::object model_class = m.attr("Model");
    auto cls = py::reinterpret_borrow<py::class_<core::Model, std::shared_ptr<core::Model>>>(model_class);
    cls.def(
           "save",
           [](const std::shared_ptr<core::Model>& self, const py::object& path) {
               save(*self, path);
           },
           py::arg("path"))
        .def_static("load", &load, py::arg("path"));
    // ONNX export is written in Python (vantik/_onnx.py), imported on first use.
    cls.def(
           "to_onnx",
           [](const std::shared_ptr<core::Model>& self) {
               // The cast hands Python the wrapper of this same model, not a copy. The import is
               // looked up on each call, but Python runs the module only once.
               return py::bytes(py::module_::import("vantik._onnx").attr("to_onnx")(py::cast(self)));
           },
           "The model as the bytes of an ONNX file: input X (float32, [batch, inputs]), output Y "
           "(what predict returns).")
        .def(
            "export_onnx",
            [](const std::shared_ptr<core::Model>& self, const py::object& path) {
                py::module_::import("vantik._onnx").attr("export_onnx")(py::cast(self), path);
            },
            py::arg("path"), "Write the model as an ONNX file to a path or a binary file object.");
}

}  // namespace quillmere::bindings
