// ProgressDialogTest: tests to come.
