"""Every (algorithm, task, tree_type) that train accepts."""
MODEL_KINDS = [
    (algorithm, task, tree_type)
    for algorithm in ("dt", "rf", "gbm")
    for task in ("regression", "classification")
    for tree_type in ("id3", "c45", "cart", "randomized", "oblivious")
    if not (task == "regression" and tree_type in ("id3", "c45"))
    and not (algorithm == "gbm" and tree_type in ("id3", "c45"))
]
