"""The compiled artifact from Python: OptimizedModel.serialize_compiled and
OptimizedModel.deserialize_compiled."""

import numpy as np
import pytest

import gravelwick
from gravelwick import OptimizedModel

HEADER = b"GWCA\x01\x00\x01\x00"

CONFIGURATIONS = [
    ("dt", "classification", "id3"),
    ("dt", "classification", "c45"),
    ("dt", "classification", "cart"),
    ("dt", "classification", "randomized"),
    ("dt", "classification", "oblivious"),
    ("dt", "regression", "cart"),
    ("dt", "regression", "randomized"),
    ("dt", "regression", "oblivious"),
    ("rf", "classification", "id3"),
    ("rf", "classification", "c45"),
    ("rf", "classification", "cart"),
    ("rf", "classification", "randomized"),
    ("rf", "classification", "oblivious"),
    ("rf", "regression", "cart"),
    ("rf", "regression", "randomized"),
    ("rf", "regression", "oblivious"),
    ("gbm", "classification", "cart"),
    ("gbm", "classification", "randomized"),
    ("gbm", "classification", "oblivious"),
    ("gbm", "regression", "cart"),
    ("gbm", "regression", "randomized"),
    ("gbm", "regression", "oblivious"),
]


def training_data(task):
    """Three classes (or a smooth target) over a mix of numeric and few-valued
    columns, so that id3 and c45 trees make multiway splits."""
    rng = np.random.default_rng(5)
    n = 300
    numeric = rng.normal(size=(n, 2))
    levels = rng.integers(0, 4, size=(n, 2)).astype(float)
    x = np.hstack([numeric, levels])
    if task == "classification":
        y = ((numeric[:, 0] > 0).astype(int) + (levels[:, 0] > 1).astype(int))
        return x, y
    return x, 2.0 * numeric[:, 0] - levels[:, 1] + 0.1 * numeric[:, 1]


def trained(algorithm, task, tree_type):
    x, y = training_data(task)
    if algorithm == "gbm" and task == "classification":
        y = (y > 0).astype(int)  # boosting classifies two classes
    options = {"algorithm": algorithm, "task": task, "tree_type": tree_type, "max_depth": 4}
    if algorithm != "dt":
        options["n_trees"] = 4
    return gravelwick.train(x, y, **options), x


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


@pytest.fixture(scope="module")
def regressor():
    model, _ = trained("gbm", "regression", "cart")
    return model.optimize_inference(physical_cores=1)


@pytest.fixture(scope="module")
def artifact(regressor):
    return regressor.serialize_compiled()


# ---------------------------------------------------------------------------
# Round trips


@pytest.mark.parametrize("algorithm,task,tree_type", CONFIGURATIONS)
def test_round_trip_writes_the_same_bytes_and_predicts_the_same_bits(algorithm, task, tree_type):
    model, x = trained(algorithm, task, tree_type)
    source = model.optimize_inference(physical_cores=1)
    data = source.serialize_compiled()
    assert isinstance(data, bytes)
    assert data.startswith(HEADER)
    rows = np.vstack([x, x[:7] + 0.25])
    for cores in (1, 3):
        loaded = OptimizedModel.deserialize_compiled(data, physical_cores=cores)
        assert loaded.serialize_compiled() == data
        assert loaded.serialize() == model.serialize()
        # Two or more rows run the column path, one row the row path.
        for batch in (rows, rows[:1]):
            np.testing.assert_array_equal(bits(loaded.predict(batch)), bits(source.predict(batch)))
            if task == "classification":
                np.testing.assert_array_equal(
                    bits(loaded.predict_proba(batch)), bits(source.predict_proba(batch))
                )


def test_bytes_after_the_payload_are_ignored(regressor, artifact):
    x, _ = training_data("regression")
    loaded = OptimizedModel.deserialize_compiled(artifact + b"\x00\xff trailing")
    np.testing.assert_array_equal(bits(loaded.predict(x)), bits(regressor.predict(x)))
    assert loaded.serialize_compiled() == artifact


def test_a_loaded_model_answers_metadata_from_its_document(regressor, artifact):
    loaded = OptimizedModel.deserialize_compiled(artifact, physical_cores=2)
    assert loaded.tree_count == regressor.tree_count
    assert loaded.n_trees == regressor.n_trees
    assert loaded.tree_structure(0) == regressor.tree_structure(0)


def test_source_stays_usable_and_each_call_gives_new_bytes(regressor):
    first = regressor.serialize_compiled()
    second = regressor.serialize_compiled()
    assert first == second and first is not second
    x, _ = training_data("regression")
    assert regressor.predict(x[:3]).shape == (3,)


# ---------------------------------------------------------------------------
# String labels


def test_string_labelled_models_are_refused_and_loaded_models_carry_none():
    x, y = training_data("classification")
    names = np.array(["a", "b", "c"])[y]
    labelled = gravelwick.train(x, names, max_depth=3).optimize_inference(physical_cores=1)
    with pytest.raises(ValueError) as info:
        labelled.serialize_compiled()
    assert str(info.value) == (
        "Compiled serialization is not supported for models trained with string class labels."
    )

    plain = gravelwick.train(x, y, max_depth=3).optimize_inference(physical_cores=1)
    loaded = OptimizedModel.deserialize_compiled(plain.serialize_compiled())
    # Numeric labels come back as the stored class values; the loaded model
    # refuses nothing on export.
    np.testing.assert_array_equal(loaded.predict(x[:5]), plain.predict(x[:5]))
    assert loaded.serialize() == plain.serialize()
    assert loaded.serialize_compiled() == plain.serialize_compiled()


# ---------------------------------------------------------------------------
# Arguments and header errors


@pytest.mark.parametrize("value", [bytearray(b"GWCA"), memoryview(b"GWCA\x01\x00\x01\x00"), "GWCA", None, 3])
def test_serialized_must_be_bytes(value):
    with pytest.raises(TypeError):
        OptimizedModel.deserialize_compiled(value)


@pytest.mark.parametrize(
    "cores,error",
    [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError), ("2", TypeError)],
)
def test_physical_cores_conversion(artifact, cores, error):
    with pytest.raises(error):
        OptimizedModel.deserialize_compiled(artifact, physical_cores=cores)


def test_argument_errors_come_before_artifact_errors():
    with pytest.raises(OverflowError):
        OptimizedModel.deserialize_compiled(b"", physical_cores=-1)


@pytest.mark.parametrize(
    "data,message",
    [
        (b"", "Compiled artifact is too short: expected at least 8 bytes, found 0."),
        (b"GWCA\x01\x00\x01", "Compiled artifact is too short: expected at least 8 bytes, found 7."),
        (b"\x00\x00\x00\x00\x01\x00\x01\x00\xa0",
         "Compiled artifact has invalid magic bytes: [0, 0, 0, 0]."),
        (b"gwca\x05\x00\x05\x00", "Compiled artifact has invalid magic bytes: [103, 119, 99, 97]."),
        (b"GWCA\x02\x00\x01\x00", "Unsupported compiled artifact version: 2."),
        (b"GWCA\x00\x01\x01\x00", "Unsupported compiled artifact version: 256."),
        (b"GWCA\x01\x00\x00\x00", "Unsupported compiled artifact backend: 0."),
        (b"GWCA\x01\x00\x01\x00",
         'Failed to decode compiled artifact: Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }).'),
        (HEADER + b"\x80", 'Failed to decode compiled artifact: Semantic(None, "invalid type: sequence, expected map").'),
        (HEADER + b"\xa0", 'Failed to decode compiled artifact: Semantic(None, "missing field `semantic_ir`").'),
    ],
)
def test_header_and_payload_errors(data, message):
    with pytest.raises(ValueError) as info:
        OptimizedModel.deserialize_compiled(data)
    assert str(info.value) == message


def test_core_count_is_checked_after_the_artifact(artifact):
    with pytest.raises(ValueError) as info:
        OptimizedModel.deserialize_compiled(b"GWCA\x02\x00\x01\x00", physical_cores=0)
    assert str(info.value) == "Unsupported compiled artifact version: 2."
    with pytest.raises(ValueError) as info:
        OptimizedModel.deserialize_compiled(artifact, physical_cores=0)
    assert str(info.value).startswith("Requested 0 physical cores, but the available physical core count is ")


def test_runtime_missing_after_the_document(artifact):
    # Keep the document, drop the runtime: the payload map announces one pair.
    payload = artifact[8:]
    assert payload[0] == 0xA2
    ir_key = b"\x6bsemantic_ir"
    assert payload[1 : 1 + len(ir_key)] == ir_key
    runtime_at = payload.index(b"\x67runtime")
    truncated = HEADER + b"\xa1" + payload[1:runtime_at]
    with pytest.raises(ValueError) as info:
        OptimizedModel.deserialize_compiled(truncated)
    assert str(info.value) == 'Failed to decode compiled artifact: Semantic(None, "missing field `runtime`").'


def test_document_errors_keep_their_own_text(artifact):
    # A runtime next to an empty document map: the document reader reports
    # its first missing member.
    runtime_at = artifact.index(b"\x67runtime")
    forged = HEADER + b"\xa2\x6bsemantic_ir\xa0" + artifact[runtime_at:]
    with pytest.raises(ValueError) as info:
        OptimizedModel.deserialize_compiled(forged)
    assert str(info.value) == 'Failed to decode compiled artifact: Semantic(None, "missing field `ir_version`").'



def test_a_broken_stored_layout_loads_and_stops_prediction_with_an_internal_error(artifact):
    # The document of the fixture, next to a one-node layout whose branch
    # jumps past the end of its node list.
    runtime_at = artifact.index(b"\x67runtime")
    broken = (
        b"\xa1\x6fBinaryRegressor\xa1\x65nodes\x81\xa1\x66Branch"
        b"\x84\x00\x00\x09\xf5"
    )
    loaded = OptimizedModel.deserialize_compiled(artifact[: runtime_at + 8] + broken)
    x, _ = training_data("regression")
    for rows in (x[:1], x):
        with pytest.raises(BaseException) as info:
            loaded.predict(rows)
        assert type(info.value).__name__ == "InternalError"
    # Export still answers from the document.
    assert loaded.serialize() == OptimizedModel.deserialize_compiled(artifact).serialize()
