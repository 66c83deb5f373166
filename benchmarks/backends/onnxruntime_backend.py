"""onnxruntime running the vantik model exported with Model.to_onnx: the same trained weights
served by the usual ONNX runtime. It predicts only: the untimed fit of the predict workloads is
vantik's, then the model is exported and loaded into an InferenceSession limited to the run's
thread count."""

from __future__ import annotations

from . import vantik_backend


def load():
    import onnxruntime as ort

    VantikMLP = vantik_backend.load()

    class OnnxruntimeMLP(VantikMLP):
        PREDICTS_ONLY = True  # training workloads are reported as n/a

        def __init__(self, wl, threads=1):
            super().__init__(wl, threads)
            self.threads = threads
            self.session = None

        def fit(self, ds):
            super().fit(ds)
            options = ort.SessionOptions()
            options.intra_op_num_threads = self.threads
            options.inter_op_num_threads = 1
            options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
            self.session = ort.InferenceSession(
                self.model.to_onnx(), options, providers=["CPUExecutionProvider"]
            )
            self.output_names = [self.session.get_outputs()[0].name]

        def predict(self, X):
            return self.session.run(self.output_names, {"X": X})[0]

        def info(self):
            return {
                "version": ort.__version__,
                "vantik": super().info()["version"],
                "intra_op_num_threads": self.threads,
            }

    return OnnxruntimeMLP
