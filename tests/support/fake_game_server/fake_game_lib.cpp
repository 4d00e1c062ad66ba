// A library of a stand-in game, for --load: where it was loaded from is what tests look at.
extern "C" int fake_game_lib() { return 1; }
