// The model document as JSON text: serialize and to_ir_json of Model and
// OptimizedModel. Both write the same text; a model that carries string class
// labels is refused, since the labels cannot be part of the document.
#include <string>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick_py/args.hpp"
#include "gravelwick_py/model_methods.hpp"

namespace gravelwick_py {

namespace {

const char* const kPrettyParams[] = {"pretty"};

const Signature kToIrJson[] = {
    {"Model.to_ir_json()", kPrettyParams, 1, 0},
    {"OptimizedModel.to_ir_json()", kPrettyParams, 1, 0},
};
const Signature kSerialize[] = {
    {"Model.serialize()", kPrettyParams, 1, 0},
    {"OptimizedModel.serialize()", kPrettyParams, 1, 0},
};

constexpr const char* kSerializeLabelsRefusal =
    "Serialization is not supported for models trained with string class labels.";
constexpr const char* kIrExportLabelsRefusal = "IR export is not supported for models trained with string class labels.";

// Argument conversion first, then the label refusal, then the core writer.
template <class Write>
Ref write_document(const Signature& signature, const char* labels_refusal, const ModelSource& source,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Write&& write) {
  PyObject* bound[1] = {nullptr};
  bind_fastcall(signature, args, nargs, kwnames, bound);
  const bool pretty = bound[0] != nullptr && to_bool(bound[0], "pretty");
  if (source.labels.has_value()) raise_value_error(labels_refusal);
  const std::string text = write(pretty);
  return make_str(text);
}

}  // namespace

Ref to_ir_json_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  return write_document(kToIrJson[static_cast<unsigned>(cls)], kIrExportLabelsRefusal, source, args, nargs,
                        kwnames, [&](bool pretty) {
                          return pretty ? source.model.to_ir_json_pretty() : source.model.to_ir_json();
                        });
}

Ref serialize_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  return write_document(kSerialize[static_cast<unsigned>(cls)], kSerializeLabelsRefusal, source, args, nargs,
                        kwnames, [&](bool pretty) {
                          return pretty ? source.model.serialize_pretty() : source.model.serialize();
                        });
}

}  // namespace gravelwick_py
