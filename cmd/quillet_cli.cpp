// Generate QZR Account Key: the program's entry.
int main() { return 0; }
