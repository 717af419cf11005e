// MainDialogTest: tests to come.
