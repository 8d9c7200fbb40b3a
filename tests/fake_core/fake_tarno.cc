// Stand-in for the tarno core (placeholder; grows into the full stand-in).
int main() { return 0; }
