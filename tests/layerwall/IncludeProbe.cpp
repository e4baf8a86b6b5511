// A host file that includes one header, named by the build: the layer wall's check compiles
// it once per spelling and expects every include of the delivery layer or of Qt Network to
// fail, and an include of the common layer to work.
#include NORVEX_PROBE_INCLUDE

int main()
{
    return 0;
}
