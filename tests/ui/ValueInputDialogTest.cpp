// ValueInputDialogTest: tests to come.
