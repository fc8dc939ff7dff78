// Entry point of dbforge; the driver lives in loader/driver.cpp.
int main() { return 0; }
