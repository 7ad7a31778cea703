// A program that does nothing, dynamically linked like txbtest: the floor of what
// starting a process costs, for process_bench.
int main() { return 0; }
