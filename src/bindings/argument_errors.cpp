#include "bindings/argument_errors.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

struct Parameter {
    std::string name;
    std::string annotation;
    bool has_default = false;
    bool keyword_only = false;
};

// The parameters of a pybind11 signature line, "name(self: T, a: U, *, b: V = d) -> R", without
// self. Commas inside brackets, parentheses or quotes belong to a type or a default.
std::vector<Parameter> parse_signature(const std::string& line) {
    const std::size_t open = line.find('(');
    std::vector<std::string> pieces;
    std::string piece;
    int depth = 0;
    char quote = 0;
    for (std::size_t i = open + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '[' || c == '(') {
            ++depth;
        } else if (c == ']' || (c == ')' && depth > 0)) {
            --depth;
        } else if (c == ')' || (c == ',' && depth == 0)) {
            pieces.push_back(piece);
            piece.clear();
            if (c == ')') break;
            continue;
        }
        piece += c;
    }
    std::vector<Parameter> parameters;
    bool keyword_only = false;
    for (std::string text : pieces) {
        text.erase(0, text.find_first_not_of(' '));
        if (text == "*") {
            keyword_only = true;
            continue;
        }
        Parameter parameter;
        const std::size_t colon = text.find(": ");
        parameter.name = text.substr(0, colon);
        const std::size_t equals = text.find(" = ", colon);
        parameter.has_default = equals != std::string::npos;
        parameter.annotation = text.substr(
            colon + 2, equals == std::string::npos ? std::string::npos : equals - colon - 2);
        parameter.keyword_only = keyword_only;
        if (parameter.name != "self") parameters.push_back(std::move(parameter));
    }
    return parameters;
}

std::string type_name(py::handle value) {
    const py::handle type = py::type::handle_of(value);
    const std::string module = py::str(type.attr("__module__"));
    const std::string name = py::str(type.attr("__qualname__"));
    return module == "builtins" ? name : module + "." + name;
}

// Python integers that do not fit the parameter's C++ type: pybind11 refuses them as it refuses a
// wrong type, so the range is named here.
struct IntegerRange {
    long long low;
    long long high;
};

bool within(py::handle value, const IntegerRange& range) {
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        PyErr_Clear();
        return true;  // not an integer: a type mistake, not a range one
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    return overflow == 0 && number >= range.low && number <= range.high;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
    return text;
}

// Python's own wording for a call that cannot bind; types only when the call binds but some
// argument cannot be converted.
std::string describe_mistake(const std::string& function, const std::string& signature,
                             const std::vector<Parameter>& parameters,
                             const std::vector<std::string>& unsigned_ints,
                             const std::vector<py::handle>& args, const py::kwargs& kwargs) {
    const std::size_t given = args.size();  // after self
    const auto positional = static_cast<std::size_t>(std::count_if(
        parameters.begin(), parameters.end(), [](const Parameter& p) { return !p.keyword_only; }));
    std::vector<py::handle> bound(parameters.size());
    for (std::size_t i = 0; i < std::min(given, positional); ++i) bound[i] = args[i];
    for (const auto& item : kwargs) {
        const std::string key = py::str(item.first);
        const auto found = std::find_if(parameters.begin(), parameters.end(),
                                        [&](const Parameter& p) { return p.name == key; });
        if (found == parameters.end()) {
            return function + "() got an unexpected keyword argument '" + key + "'";
        }
        const auto index = static_cast<std::size_t>(found - parameters.begin());
        if (bound[index]) return function + "() got multiple values for argument '" + key + "'";
        bound[index] = item.second;
    }
    if (given > positional) {
        return function + "() takes " + std::to_string(positional) + " positional arguments but " +
               std::to_string(given) + " were given";
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!bound[i] && !parameters[i].has_default) missing.push_back(parameters[i].name);
    }
    if (!missing.empty()) {
        return function + "() missing required argument" + (missing.size() > 1 ? "s" : "") + ": " +
               quoted_list(missing);
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const std::string& annotation = parameters[i].annotation;
        if (!bound[i] || (annotation != "int" && annotation != "Optional[int]")) continue;
        if (!PyLong_Check(bound[i].ptr()) && !py::hasattr(bound[i], "__index__")) continue;
        const bool is_unsigned = std::find(unsigned_ints.begin(), unsigned_ints.end(),
                                           parameters[i].name) != unsigned_ints.end();
        const IntegerRange range =
            is_unsigned ? IntegerRange{0, 4294967295LL} : IntegerRange{-2147483648LL, 2147483647LL};
        if (!within(bound[i], range)) {
            return function + "(): " + parameters[i].name + " must be an integer from " +
                   std::to_string(range.low) + " to " + std::to_string(range.high);
        }
    }
    std::string types;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!bound[i]) continue;
        types += (types.empty() ? "" : ", ") + parameters[i].name + ": " + type_name(bound[i]);
    }
    return function + "(): an argument has a type that cannot be converted. Given " + types +
           ". Expected " + signature;
}

}  // namespace

}  // namespace quillmere::bindings

namespace pybind11::detail {

template <>
struct type_caster<quillmere::bindings::SecondPass> {
    PYBIND11_TYPE_CASTER(quillmere::bindings::SecondPass, const_name("object"));
    bool load(handle source, bool convert) {
        if (!convert) return false;
        value.value = reinterpret_borrow<object>(source);
        return true;
    }
};

}  // namespace pybind11::detail

namespace quillmere::bindings {

void report_argument_mistakes_briefly(py::object cls, const char* name,
                                      std::vector<std::string> unsigned_ints) {
    const py::object method = cls.attr("__dict__")[name];
    const std::string doc = py::str(method.attr("__doc__"));
    const std::string signature = doc.substr(0, doc.find('\n'));
    // The method's docstring is its signature line alone (see the header).
    if (doc.find_first_not_of('\n', signature.size()) != std::string::npos) {
        throw std::logic_error(std::string(name) + " has a docstring of its own");
    }
    const std::vector<Parameter> parameters = parse_signature(signature);
    const std::string function = name;

    // A second overload of the method, tried last: it accepts any call and reports it. The
    // method itself is called exactly as before. pybind11 gives an overload a second, converting
    // pass only through a parameter after self, so the first argument after self (or a marker
    // when there is none) binds to one that refuses the first pass.
    //
    // pybind11 writes the docstring of overloaded functions as a list of every signature; help()
    // and the type stub must see only the method's own signature, as before. Without signatures
    // pybind11 writes just the overloads' own texts: the method has none, and this overload's
    // text is the method's docstring as it was.
    const py::object none_given = py::module_::import("builtins").attr("object")();
    py::options only_texts;
    only_texts.disable_function_signatures();
    py::cpp_function fallback(
        [parameters, function, signature, none_given, unsigned_ints](
            py::object, SecondPass first, py::args rest, py::kwargs kwargs) -> py::object {
            std::vector<py::handle> positional;
            if (!first.value.is(none_given)) positional.push_back(first.value);
            for (py::handle value : rest) positional.push_back(value);
            throw py::type_error(describe_mistake(function, signature, parameters, unsigned_ints,
                                                  positional, kwargs));
        },
        py::name(name), py::is_method(cls), py::sibling(method), py::arg("first") = none_given,
        doc.c_str());
    py::setattr(cls, name, fallback);
}

}  // namespace quillmere::bindings
