// The core library: the model document, tree learners, training and the model.
