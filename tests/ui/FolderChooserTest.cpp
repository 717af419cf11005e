// FolderChooserTest: tests to come.
