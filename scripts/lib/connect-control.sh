# Sourced by the scripts that click the program's Connect control on a virtual display.
# Its place in the 1350 x 760 window: the window draws its own title bar (GTK's header bar,
# 42 pixels high in the default theme) above the page, and the control's middle is at
# (1169, 273) of the page. The top of its gradient, 16 pixels above, tells its state.
connect_button_x=1169
connect_button_y=$((42 + 273))
connect_button_top=$((connect_button_y - 16))
