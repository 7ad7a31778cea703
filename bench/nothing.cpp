// A program that does nothing, for process_bench: built dynamically linked like txbtest
// (nothing), the floor of what starting it costs, and statically (nothing_static), the
// least any process costs.
int main() { return 0; }
