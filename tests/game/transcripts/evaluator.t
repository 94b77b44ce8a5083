# Cards, hand evaluator and classifier commands.

=== show_hand_order prints the display order on one line
! partial
< show_hand_order
> 2d2c 2h2c 2h2d 2s2c 2s2d 2s2h 3c2c 3c2d

=== show_hand_order takes no arguments
< show_hand_order x
> ERROR: show_hand_order incorrect or missing argument

=== eval_hand of each category
< eval_hand AsKsQsJsTs
< eval_hand 5c4d3h2sAc
< eval_hand AcAdAhAsKc
< eval_hand AcAdAhKsKc
< eval_hand AcAdKhKs2c
< eval_hand AcAd9h7s2c
< eval_hand Ac9d7h5s2c
< eval_hand ahkd2c3s4h
< eval_hand AsKsQsJsTs9s8s
< eval_hand AcAdAhKsKcKd2c
> AsKsQsJsTs | 5 cards | 080c0000 | straightflush | ace king queen jack ten 
> 5c4d3h2sAc | 5 cards | 04030000 |      straight | five four trey deuce ace
> AcAdAhAsKc | 5 cards | 070cb000 |         quads | aces, king kicker
> AcAdAhKsKc | 5 cards | 060cb000 |     fullhouse | aces over kings
> AcAdKhKs2c | 5 cards | 020cb000 |       twopair | aces and kings, deuce kicker
> AcAd9h7s2c | 5 cards | 010c7500 |          pair | aces, nine seven deuce kicker
> Ac9d7h5s2c | 5 cards | 000c7530 |      highcard | ace nine seven five deuce 
> ahkd2c3s4h | 5 cards | 000cb210 |      highcard | ace king four trey deuce 
> AsKsQsJsTs9s8s | 7 cards | 080c0000 | straightflush | ace king queen jack ten 
> AcAdAhKsKcKd2c | 7 cards | 060cb000 |     fullhouse | aces over kings

=== eval_hand errors
< eval_hand AhKh
< eval_hand AhKhQhJhTh9h8h7h
< eval_hand " AhKd2c3s4h"
< eval_hand AhAhKd2c3s
< eval_hand "Ah K d2c3s4h"
> ERROR: eval_hand incorrect or missing argument
> ERROR: eval_hand incorrect or missing argument
> ERROR: invalid card
> ERROR: invalid card
> ERROR: invalid card

=== a custom hand-type order lets a flush beat a full house
< set_hand_type_order highcard pair twopair trips straight fullhouse flush quads straightflush
< eval_hand AhKh9h5h2h
< eval_hand AcAdAhKsKc
> set_hand_type_order ok!
> AhKh9h5h2h | 5 cards | 060cb730 |         flush | ace king nine five deuce 
> AcAdAhKsKc | 5 cards | 050cb000 |     fullhouse | aces over kings

=== set_hand_type_order refuses unknown and repeated names and keeps the order
< set_hand_type_order a b c d e f g h i
< set_hand_type_order highcard pair twopair trips straight flush flush quads straightflush
< eval_hand AhKh9h5h2h
> ERROR: set_hand_type_order incorrect or missing argument
> ERROR: set_hand_type_order incorrect or missing argument
> AhKh9h5h2h | 5 cards | 050cb730 |         flush | ace king nine five deuce 

=== short deck: the ace completes the lowest straight
< set_low_card 6
< eval_hand Ac6d7h8s9c
> set_low_card ok!
> Ac6d7h8s9c | 5 cards | 04030000 |      straight | nine eight seven six ace

=== show_category_names
< show_category_names
> nothing king_high ace_high low_pair third_pair second_pair underpair top_pair top_pair_tp overpair two_pair trips set straight flush fullhouse top_fullhouse quads straight_flush 
> no_draw 4out_straight_draw 8out_straight_draw flush_draw combo_draw 
> END

=== show_categories needs three to five cards
< show_categories Kh 8d
< show_categories Kh8d3c5s2h4d
< show_categories Kh8x3c
> ERROR: show_categories invalid board
> ERROR: show_categories invalid board
> ERROR: invalid card
