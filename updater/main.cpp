// Process entry of the updater. The run modes are parsed here.
int main() { return 0; }
