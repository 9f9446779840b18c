// The extension module gravelwick.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef gravelwick_module = {
    PyModuleDef_HEAD_INIT, "gravelwick", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_gravelwick(void) { return PyModule_Create(&gravelwick_module); }
