// AboutBoxTest: tests to come.
