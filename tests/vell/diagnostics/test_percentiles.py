"""vell.PercentileAccumulator against the worked cases and an independent model."""

import math
import random

import pytest
import vell


def filled(samples):
    accumulator = vell.PercentileAccumulator()
    for x in samples:
        accumulator.Add(x)
    return accumulator


def model_percentiles(samples, start, step):
    """Fractions strictly above start, start + step, ... (repeated addition) up to the largest."""
    if not samples:
        return []
    ordered = sorted(samples)
    if start > ordered[-1]:
        return []
    count = math.ceil((ordered[-1] - start) / step) + 1
    result, threshold = [], start
    for _ in range(count):
        result.append(sum(1 for x in ordered if x > threshold) / len(ordered))
        threshold += step
    return result


def model_values(samples, cutoff, step):
    """Samples at 100%, 100% - step, ... down to the cutoff; points below 0% read the smallest."""
    if not samples:
        return []
    ordered, n = sorted(samples), len(samples)
    k = math.ceil((1.0 - cutoff) / step)
    return [ordered[max(0, int(n - (i * step) * n - 0.5))] for i in range(k + 1)]


PERCENTILE_CASES = [
    ([10, 20, 30, 40], (0, 10), [1.0, 0.75, 0.5, 0.25, 0.0]),
    ([10, 20, 30, 40], (15, 10), [0.75, 0.5, 0.25, 0.0]),
    ([10, 20, 30, 40], (41, 10), []),
    ([5, 5, 5], (5, 1), [0.0]),
    # Eleven thresholds by repeated addition, the last just below 1.0.
    ([0, 0.5, 1.0], (0, 0.1), [2 / 3] * 5 + [1 / 3] * 5 + [1 / 3]),
    ([], (0, 0), []),
]


@pytest.mark.parametrize("samples, arguments, expected", PERCENTILE_CASES)
def test_get_percentiles(samples, arguments, expected):
    assert filled(samples).GetPercentiles(*arguments) == pytest.approx(expected)


VALUE_CASES = [
    (range(1, 101), (0.5, 0.1), [100, 90, 80, 70, 60, 50]),
    (range(1, 101), (0.9, 0.05), [100, 95, 90]),
    (range(1, 101), (0.0, 0.25), [100, 75, 50, 25, 1]),
    # Step 0: no count fits, no values.
    (range(1, 101), (0.5, 0.0), []),
    # The last point falls below 0%: the smallest sample.
    (range(1, 101), (0.0, 0.3), [100, 70, 40, 10, 1]),
    ([], (2, 0.1), []),
]


@pytest.mark.parametrize("samples, arguments, expected", VALUE_CASES)
def test_get_values_for_percentiles(samples, arguments, expected):
    assert filled(samples).GetValuesForPercentiles(*arguments) == expected


ERROR_CASES = [
    ("GetValuesForPercentiles", (2, 0.1), "Error, cutoff point should be in the range 0 to 1."),
    ("GetValuesForPercentiles", (-0.1, 0.1), "Error, cutoff point should be in the range 0 to 1."),
    ("GetValuesForPercentiles", (0.5, 1.5), "Error, step size should be in the range 0 to 1."),
    ("GetValuesForPercentiles", (0.5, -0.1), "Error, step size should be in the range 0 to 1."),
    ("GetPercentiles", (0, 0), "Error, step size should be greater than 0."),
    ("GetPercentiles", (0, -1), "Error, step size should be greater than 0."),
    ("GetPercentiles", (0, float("nan")), "Error, step size should be greater than 0."),
    ("GetPercentiles", (0, 1e-300), "Error, too many percentile points."),
    ("GetPercentiles", (float("nan"), 1), "Error, too many percentile points."),
    ("GetPercentiles", (-1e12, 1), "Error, too many percentile points."),
]


@pytest.mark.parametrize("method, arguments, text", ERROR_CASES)
def test_refusals(method, arguments, text):
    accumulator = filled([3, 1, 2])
    with pytest.raises(RuntimeError) as raised:
        getattr(accumulator, method)(*arguments)
    assert str(raised.value) == text
    assert accumulator.GetValuesForPercentiles(0, 0.5) == [3, 2, 1]


def test_not_a_number_is_refused():
    accumulator = filled([1, 2])
    with pytest.raises(ValueError, match="sample is not a number"):
        accumulator.Add(float("nan"))
    assert accumulator.GetPercentiles(0, 1) == [1.0, 0.5, 0.0]


@pytest.mark.parametrize("arguments", [("x", 1), (1,), (1, 2, 3)])
def test_argument_errors_are_type_errors(arguments):
    with pytest.raises(TypeError):
        vell.PercentileAccumulator().GetPercentiles(*arguments)


def test_clear_and_samples_after_a_query():
    accumulator = filled([4, 3])
    assert accumulator.GetValuesForPercentiles(0, 1) == [4, 3]
    accumulator.Add(1)  # after the sorted run
    assert accumulator.GetValuesForPercentiles(0, 0.5) == [4, 3, 1]
    accumulator.Clear()
    assert accumulator.GetPercentiles(0, 1) == []
    assert accumulator.GetValuesForPercentiles(0.5, 0.1) == []


@pytest.mark.parametrize("seed", range(6))
def test_random_data_against_the_model(seed):
    rng = random.Random(seed)
    accumulator, samples = vell.PercentileAccumulator(), []
    # Rounds of new samples between questions: sorted runs merged, radix-sorted batches, ties.
    for size in (rng.randint(1, 50), rng.randint(5000, 9000), rng.randint(1, 30)):
        batch = [rng.choice([rng.uniform(-1e3, 1e3), float(rng.randint(-5, 5)), -0.0])
                 for _ in range(size)]
        for x in batch:
            accumulator.Add(x)
        samples += batch
        cutoff, step = rng.uniform(0, 1), rng.uniform(0.01, 1)
        assert accumulator.GetValuesForPercentiles(cutoff, step) == model_values(samples, cutoff, step)
        start, width = rng.uniform(-1200, 1200), rng.uniform(50, 400)
        assert accumulator.GetPercentiles(start, width) == model_percentiles(samples, start, width)


def test_many_points():
    assert len(filled(range(1, 101)).GetValuesForPercentiles(0, 0.001)) == 1001
