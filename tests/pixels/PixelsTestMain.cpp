// The pixel check's tests: each part's own file is listed beside this one.
