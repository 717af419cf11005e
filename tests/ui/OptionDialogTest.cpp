// OptionDialogTest: tests to come.
