// The engine parses filters from Json. Json cannot say what a Python dict can: the order of its
// keys, and values that are not JSON at all (a tuple where a list belongs, NaN as a range
// bound). So the dict is walked here first, in its own order, and every malformed part is
// reported as the first one a reader of the dict would meet; the Json handed to the engine
// parser is then well formed.
#include "filters.hpp"

#include <string_view>

#include "conversions.hpp"
#include "database.hpp"
#include "parsing.hpp"

namespace tavrin::python {

using vector::metadata::FilterTypeError;
using vector::metadata::MetadataFilter;

namespace {

std::string key_text(nb::handle key, std::string_view what) {
    if (!PyUnicode_Check(key.ptr())) {
        raise_python(PyExc_TypeError, format("{} must be str, not {}", what, type_name_of(key)));
    }
    return std::string(read_str(key, what));
}

bool is_range_operator(std::string_view op) { return op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte"; }

// One operand, checked for the type its operator needs. Range bounds stay floats even when
// they are NaN or infinite, so that comparing with them behaves as in Python (NaN never
// matches); equality operands are converted the way metadata is.
Json operand_to_json(std::string_view op, nb::handle operand) {
    PyObject* o = operand.ptr();
    if (op == "$eq" || op == "$ne") return pyobject_to_json(operand);
    if (is_range_operator(op)) {
        if (PyFloat_Check(o)) return Json(PyFloat_AS_DOUBLE(o));
        if (PyLong_Check(o)) {
            double bound = PyLong_AsDouble(o);
            if (bound == -1.0 && PyErr_Occurred()) throw nb::python_error();
            return Json(bound);
        }
        raise_python(PyExc_TypeError, format("{} value must be an int or float, got {}", op, type_name_of(operand)));
    }
    if (op == "$in") {
        if (!PyList_Check(o)) {
            raise_python(PyExc_TypeError, format("$in value must be a list, got {}", type_name_of(operand)));
        }
        return pyobject_to_json(operand);
    }
    if (op == "$contains") {
        if (!PyUnicode_Check(o)) {
            raise_python(PyExc_TypeError, format("$contains value must be a str, got {}", type_name_of(operand)));
        }
        return Json(std::string(read_str(operand, "$contains")));
    }
    raise_python(PyExc_ValueError, format("Unknown filter operator: {}", op));
}

Json filter_to_json(nb::handle filter);

// The value of "$and" or "$or": a list of filter dicts.
Json filter_list_to_json(nb::handle list, std::string_view op) {
    if (!PyList_Check(list.ptr())) raise_python(PyExc_ValueError, format("{} must be an array of filters", op));
    Json filters = Json::array();
    // Size and items are re-read on every step: nothing here runs Python code, but the list
    // is not ours.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::object element = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        if (!PyDict_Check(element.ptr())) raise_python(PyExc_ValueError, format("Each {} element must be a dict", op));
        filters.push_back(filter_to_json(element));
    }
    return filters;
}

Json filter_to_json(nb::handle filter) {
    NestingGuard guard("filter");
    // A logical operator makes the dict that operator alone; its other keys are not read.
    for (const char* op : {"$and", "$or"}) {
        if (PyObject* list = PyDict_GetItemString(filter.ptr(), op)) {
            return Json::object({{op, filter_list_to_json(list, op)}});
        }
    }
    if (PyObject* inner = PyDict_GetItemString(filter.ptr(), "$not")) {
        if (!PyDict_Check(inner)) raise_python(PyExc_ValueError, "$not must be a filter dict");
        return Json::object({{"$not", filter_to_json(inner)}});
    }

    Json fields = Json::object();
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(filter.ptr(), &pos, &key, &value)) {
        std::string field = key_text(key, "filter field names");
        apply_rule([&] { vector::metadata::check_field_name(field, PyDict_Check(value)); });
        if (!PyDict_Check(value)) {
            fields[field] = pyobject_to_json(value);
            continue;
        }
        Json operators = Json::object();
        PyObject* op_key = nullptr;
        PyObject* operand = nullptr;
        Py_ssize_t op_pos = 0;
        while (PyDict_Next(value, &op_pos, &op_key, &operand)) {
            std::string op = key_text(op_key, "filter operators");
            operators[op] = operand_to_json(op, operand);
        }
        fields[field] = std::move(operators);
    }
    return fields;
}

}  // namespace

MetadataFilter parse_filter_dict(nb::handle filter, const char* name) {
    require_dict(filter, name);
    Json checked = filter_to_json(filter);
    try {
        return vector::metadata::parse_filter(checked);
    } catch (const FilterTypeError& e) {
        raise_python(PyExc_TypeError, e.what());
    } catch (const Error& e) {
        raise_python(PyExc_ValueError, e.what());
    }
}

std::optional<vector::metadata::MetadataFilter> read_filter(nb::handle filter) {
    if (filter.is_none()) return std::nullopt;
    return parse_filter_dict(filter);
}

}  // namespace tavrin::python
