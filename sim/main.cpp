// iopsim: the virtual board. (Command line arrives with the board core.)
int main() { return 0; }
