"""Minimal ctypes binding of ONNX Runtime's C API, enough to run the shipped models
with the same library the engines use (no Python package of ONNX Runtime needed).

The library path comes from VANTORIA_ANPR_ORT_LIBRARY (as for the engines), else the project's
third_party copy.
"""
import ctypes
import os

import numpy as np

_HERE = os.path.dirname(os.path.abspath(__file__))
_CANDIDATES = [os.environ.get("VANTORIA_ANPR_ORT_LIBRARY", ""),
               os.path.join(_HERE, "..", "third_party", "onnxruntime", "libonnxruntime.so.1")]

# Slots of the C API's function table (stable across releases).
_GET_ERROR_MESSAGE = 2
_CREATE_ENV = 3
_CREATE_SESSION_FROM_ARRAY = 8
_RUN = 9
_CREATE_SESSION_OPTIONS = 10
_SET_INTRA_OP_NUM_THREADS = 24
_CREATE_TENSOR_WITH_DATA = 49
_GET_TENSOR_MUTABLE_DATA = 51
_GET_DIMENSIONS_COUNT = 61
_GET_DIMENSIONS = 62
_GET_TENSOR_TYPE_AND_SHAPE = 65
_CREATE_CPU_MEMORY_INFO = 69
_API_VERSION = 17

P = ctypes.c_void_p


class _ApiBase(ctypes.Structure):
    _fields_ = [("GetApi", ctypes.CFUNCTYPE(P, ctypes.c_uint32)),
                ("GetVersionString", ctypes.CFUNCTYPE(ctypes.c_char_p))]


def available():
    return any(p and os.path.exists(p) for p in _CANDIDATES)


class Runtime:
    def __init__(self, threads=1):
        path = next(p for p in _CANDIDATES if p and os.path.exists(p))
        self.lib = ctypes.CDLL(path)
        self.lib.OrtGetApiBase.restype = ctypes.POINTER(_ApiBase)
        base = self.lib.OrtGetApiBase().contents
        self.version = base.GetVersionString().decode()
        api = base.GetApi(_API_VERSION)
        if not api:
            raise RuntimeError("ONNX Runtime does not offer the C API version asked for")
        self.table = ctypes.cast(api, ctypes.POINTER(P))
        self.env = P()
        self._check(self._fn(_CREATE_ENV, ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(P))(
            3, b"training", ctypes.byref(self.env)))
        self.opts = P()
        self._check(self._fn(_CREATE_SESSION_OPTIONS, ctypes.POINTER(P))(ctypes.byref(self.opts)))
        self._check(self._fn(_SET_INTRA_OP_NUM_THREADS, P, ctypes.c_int)(self.opts, threads))
        self.mem = P()
        self._check(self._fn(_CREATE_CPU_MEMORY_INFO, ctypes.c_int, ctypes.c_int, ctypes.POINTER(P))(
            0, 0, ctypes.byref(self.mem)))

    def _fn(self, slot, *argtypes):
        return ctypes.CFUNCTYPE(P, *argtypes)(self.table[slot])

    def _check(self, status):
        if status:
            msg = ctypes.CFUNCTYPE(ctypes.c_char_p, P)(self.table[_GET_ERROR_MESSAGE])(status)
            raise RuntimeError(msg.decode(errors="replace"))

    def session(self, model_bytes, input_name, output_name):
        return Session(self, model_bytes, input_name, output_name)


class Session:
    def __init__(self, rt, model_bytes, input_name, output_name):
        self.rt = rt
        self.buf = ctypes.create_string_buffer(model_bytes, len(model_bytes))
        self.sess = P()
        rt._check(rt._fn(_CREATE_SESSION_FROM_ARRAY, P, P, ctypes.c_size_t, P, ctypes.POINTER(P))(
            rt.env, ctypes.cast(self.buf, P), len(model_bytes), rt.opts, ctypes.byref(self.sess)))
        self.inp = input_name.encode()
        self.out = output_name.encode()

    def run(self, x):
        return self.run_outputs(x, [self.out.decode()])[0]

    def run_outputs(self, x, names):
        """One run returning the named outputs (graph outputs), in that order."""
        rt = self.rt
        x = np.ascontiguousarray(x, np.float32)
        shape = (ctypes.c_int64 * x.ndim)(*x.shape)
        val = P()
        rt._check(rt._fn(_CREATE_TENSOR_WITH_DATA, P, P, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int64),
                         ctypes.c_size_t, ctypes.c_int, ctypes.POINTER(P))(
            rt.mem, x.ctypes.data_as(P), x.nbytes, shape, x.ndim, 1, ctypes.byref(val)))
        in_names = (ctypes.c_char_p * 1)(self.inp)
        out_names = (ctypes.c_char_p * len(names))(*[n.encode() for n in names])
        ins = (P * 1)(val)
        outs = (P * len(names))()
        rt._check(rt._fn(_RUN, P, P, P, P, ctypes.c_size_t, P, ctypes.c_size_t, P)(
            self.sess, None, ctypes.cast(in_names, P), ctypes.cast(ins, P), 1,
            ctypes.cast(out_names, P), len(names), ctypes.cast(outs, P)))
        return [self._array(o) for o in outs]

    def _array(self, value):
        rt = self.rt
        info = P()
        rt._check(rt._fn(_GET_TENSOR_TYPE_AND_SHAPE, P, ctypes.POINTER(P))(value, ctypes.byref(info)))
        n = ctypes.c_size_t()
        rt._check(rt._fn(_GET_DIMENSIONS_COUNT, P, ctypes.POINTER(ctypes.c_size_t))(info, ctypes.byref(n)))
        dims = (ctypes.c_int64 * n.value)()
        rt._check(rt._fn(_GET_DIMENSIONS, P, ctypes.POINTER(ctypes.c_int64), ctypes.c_size_t)(
            info, dims, n.value))
        data = P()
        rt._check(rt._fn(_GET_TENSOR_MUTABLE_DATA, P, ctypes.POINTER(P))(value, ctypes.byref(data)))
        shape = tuple(dims)
        count = int(np.prod(shape)) if shape else 1
        arr = np.ctypeslib.as_array(ctypes.cast(data, ctypes.POINTER(ctypes.c_float)), (count,))
        # The values are copied out; the runtime's buffers are not released here (short-lived use).
        return arr.reshape(shape).copy()
